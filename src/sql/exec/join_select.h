// SELECT with a JOIN of two stored tables.
//
// Both tables must exist ("table <name> does not exist", the left one
// tested first). WHERE pk = 'k' alone restricts both sides to their row k
// (one point read each) and is not evaluated again; otherwise both tables
// are read whole, at the statement's read times. The rows are paired (see
// join_strategies.h) and WHERE keeps the pairs it finds truthy (MATCH reads
// true here), as they come. Then:
// - a select list with an aggregate and no GROUP BY: `count(*)` alone gives
//   the number of pairs as bare decimal digits, counted without keeping
//   any; any other list is grouped;
// - GROUP BY: the pairs, in join order, are grouped as they come
//   (grouped_select.h);
// - otherwise the pairs are kept within the join's budget (its row and
//   byte bounds, join_strategies.h, which the result rows are charged to
//   as well), sorted (by ORDER BY evaluated on each pair, ties and the
//   default order by the joined pk's bytes), limited and projected:
//   `pk, doc` as {"left_doc","pk","right_doc"} objects, `*` as those three
//   keys, expressions under their alias or display name; `doc` alone fails
//   with "JOIN does not support SELECT doc projection".
#pragma once

#include <string_view>
#include <vector>

#include "engine/database.h"
#include "error.h"
#include "sql/exec/join_strategies.h"
#include "sql/exec/joined_row.h"
#include "sql/exec/select_target.h"
#include "sql/exec/session.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// `select` must carry a join; `left_table` is its FROM table.
[[nodiscard]] Result<SqlResult> execute_join_select(engine::Database& db, SqlSession& session,
                                                    std::string_view left_table,
                                                    const Statement::Select& select,
                                                    ReadTimes times, JoinLimits limits = {});

// The `Rows` result of `items` over the joined rows, in order; each result
// row is charged to `budget`. With `workers`, many rows and items that read
// the row alone, the items' values are taken in parts ahead of the rows
// written; the result, the charges and the error are the same.
// REQUIRES: the list is neither `CountStar` nor `PkCountStar`.
[[nodiscard]] Result<SqlResult> project_joined_rows(const std::vector<JoinedRow>& rows,
                                                    const std::vector<SelectItem>& items,
                                                    const JoinNames& names, JoinBudget& budget,
                                                    util::WorkerPool* workers = nullptr);

}  // namespace nimbrook::sql
