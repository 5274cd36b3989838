// The SELECT pipeline: `execute_select` turns one parsed SELECT into its
// result, in this order: read times, CTEs, the FROM source (a name, a
// subquery, a table function), the AI virtual tables, materialised sources,
// JOIN, the table or view target, candidate rows (one key for WHERE pk =
// 'literal', the MATCH candidates, else a scan), WHERE, then the shape of
// the query: the plain count(*) shortcut, grouping, windows, or ORDER BY,
// LIMIT and the projection.
//
// Grouped, windowed, joined, table-function and AI virtual-table queries are
// answered by their own components (grouped_select.h, window_select.h,
// join_select.h, table_function.h, ai_readouts.h). CTEs and FROM subqueries
// run to completion first, through the dispatcher's `RunStatement`, in the
// caller's session.
#pragma once

#include <vector>

#include "engine/database.h"
#include "error.h"
#include "sql/exec/nested_statement.h"
#include "sql/exec/select_target.h"
#include "sql/exec/session.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// The result of `select` as the session sees the key space: as a rule
// `Rows`, document rows in `form`; the first error of any stage is
// returned. Nested statements run through `run`.
[[nodiscard]] Result<SqlResult> execute_select(engine::Database& db, SqlSession& session,
                                               Statement::Select select, const RunStatement& run,
                                               RowForm form = RowForm::Text);

// The read times of a SELECT: its AS OF and VALID AT, then each FOR clause
// in order overriding them. A system-time range reads as of its lower bound,
// FOR SYSTEM_TIME ALL clears as_of; an application-time clause sets
// valid_at to its first value.
ReadTimes resolve_read_times(const Statement::Select& select);

}  // namespace nimbrook::sql
