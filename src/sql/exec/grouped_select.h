// Grouped SELECTs: a select list with an aggregate, or a GROUP BY.
//
// Rows fall into groups by the `to_sort_string` texts of the GROUP BY
// values joined by a zero byte ("__all__" for every row without GROUP BY;
// with no rows and no GROUP BY one empty group still answers). Groups come
// out in byte order of their keys, one JSON object each: for `pk, count(*)`
// {"count": <integer>, "pk": <first pk>}; otherwise item by item, `*`
// copying the first row's document fields and an expression giving
// `eval_aggregate_expr` under its alias or `aggregate_display_name`. Then
// HAVING keeps groups whose value is truthy, TIME_BUCKET_GAPFILL fills
// gaps, ORDER BY sorts the objects (it sees output keys and aliases), and
// LIMIT cuts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/aggregate_expr.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// The clauses of a grouped SELECT; they must outlive whatever reads them.
struct GroupClauses {
  const std::vector<SelectItem>& items;
  const std::optional<std::vector<Expr>>& group_by;
  const std::optional<Expr>& having;
  const std::optional<std::vector<OrderItem>>& order_by;
  std::optional<std::uint64_t> limit;
};

// Collects rows into groups, one row at a time, each with its own
// evaluation context, then answers the statement.
class Grouping {
 public:
  explicit Grouping(const GroupClauses& clauses);
  Grouping(const Grouping&) = delete;
  Grouping& operator=(const Grouping&) = delete;

  // Puts the row into its group; fails with the first GROUP BY error.
  [[nodiscard]] Status add_row(std::string_view pk, EvalContext& ctx);

  // The statement's `Rows` result, or the first error of an item, HAVING,
  // a separator or gap filling.
  [[nodiscard]] Result<SqlResult> finish();

 private:
  GroupClauses clauses_;
  AggregatePlan plan_;
  bool pk_count_star_;
  std::vector<std::string> keys_;
  std::vector<GroupState> groups_;
  std::unordered_map<std::string, std::size_t> index_;  // key -> group
};

// Groups `rows` (in order, each evaluated in a context of its pk and
// document that reads the fields the clauses name in one pass over the
// document) and answers the statement.
[[nodiscard]] Result<SqlResult> execute_grouped_select(std::span<const RowView> rows,
                                                       const GroupClauses& clauses);

}  // namespace nimbrook::sql
