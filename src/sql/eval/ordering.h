// Result ordering: the one total order of ORDER BY on SQL values, the
// comparison of two rows by a list of ORDER BY items, and the sorts built on
// them. Every sort goes through `stable_sort_order` (stable_sort.h), which
// stays sound although these comparisons are not strict weak orderings (NaN
// equals every number; numbers and texts compare through their texts;
// RANDOM() answers differently at every call). Sorts never fail: an
// evaluation error makes that side's value NULL.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/eval/sql_value.h"
#include "sql/eval/stable_sort.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// Null sorts first (equal to null); two numbers in numeric order with NaN
// equal to every number; any other pair by the bytes of their
// `to_sort_string` texts (so 10 < "9", false < true, 2 equals "2").
std::weak_ordering compare_sort_values(const SqlValue& a, const SqlValue& b);

// The texts' bytes, unsigned, a prefix before its extensions.
std::weak_ordering compare_bytes(std::string_view a, std::string_view b);

// The row an ORDER BY expression is evaluated on: a fresh EvalContext is
// built from these for every evaluation.
struct SortRow {
  std::string_view pk;
  std::string_view doc;
};

// The value of `expr` on `row`, NULL when evaluation fails.
SqlValue eval_sort_value(const Expr& expr, SortRow row);

// Compares two rows by ORDER BY items: for each item in turn both rows are
// evaluated (errors as NULL) and compared by `compare_sort_values`, reversed
// for Desc (so Desc puts NULLs last); the first unequal item decides, and
// rows equal on every item are equal.
std::weak_ordering compare_by_order_items(std::span<const OrderItem> items, SortRow x, SortRow y);

// As above, on rows whose contexts the caller keeps: each row's document is
// then parsed at most once however often the row is compared. Evaluation
// still happens at every comparison (RANDOM() is drawn anew each time).
std::weak_ordering compare_by_order_items(std::span<const OrderItem> items, EvalContext& x,
                                          EvalContext& y);

// Sorts `rows` stably by ORDER BY items. `row_of(row)` gives a row's
// `SortRow` (its views must stay valid during the sort); `tie_break(a, b)`
// (a std::weak_ordering) orders rows equal on every item, and rows it calls
// equal keep their input order. One EvalContext per row lives for the sort.
template <class T, class RowOf, class TieBreak>
void sort_by_order_items(std::vector<T>& rows, std::span<const OrderItem> items, RowOf&& row_of,
                         TieBreak&& tie_break) {
  FieldPlan plan;
  for (const OrderItem& item : items) plan.add(item.expr);
  std::vector<EvalContext> contexts;
  contexts.reserve(rows.size());
  for (const T& row : rows) {
    const SortRow r = row_of(row);
    contexts.emplace_back(r.pk, r.doc, plan.empty() ? nullptr : &plan);
  }
  const std::vector<std::size_t> order =
      stable_sort_order(rows.size(), [&](std::size_t i, std::size_t j) {
        std::weak_ordering c = compare_by_order_items(items, contexts[i], contexts[j]);
        if (c == 0) c = tie_break(rows[i], rows[j]);
        return c < 0;
      });
  contexts.clear();  // they borrow from the rows about to move
  std::vector<T> sorted;
  sorted.reserve(rows.size());
  for (std::size_t k : order) sorted.push_back(std::move(rows[k]));
  rows = std::move(sorted);
}

// As above; rows equal on every item keep their input order.
template <class T, class RowOf>
void sort_by_order_items(std::vector<T>& rows, std::span<const OrderItem> items, RowOf&& row_of) {
  sort_by_order_items(rows, items, std::forward<RowOf>(row_of),
                      [](const T&, const T&) { return std::weak_ordering::equivalent; });
}

// The bucket of a gap-filled output row: the number under `key` in the row's
// JSON object text; none when the text does not parse, is not an object,
// lacks the key or holds a non-number there.
std::optional<double> gap_fill_bucket(std::string_view row_json, std::string_view key);

// Gap-fill order of two buckets: rows without a number first (equal among
// themselves), then numbers ascending, NaN equal to everything.
std::weak_ordering compare_gap_fill_buckets(const std::optional<double>& a,
                                            const std::optional<double>& b);

// Sorts output rows (JSON object texts) stably into gap-fill order by the
// bucket under `key`.
void sort_gap_filled_rows(std::vector<std::string>& rows_json, std::string_view key);

}  // namespace nimbrook::sql
