// ORDER BY over rows whose sort values are computed once per row: each
// item is evaluated on the row's context when the row is filled in (an
// evaluation error makes the value NULL), and the sort compares the stored
// values with `compare_sort_values`, reversed for DESC. For every
// deterministic expression this orders exactly as evaluating at each
// comparison would, without parsing a document per comparison. Sorting goes
// through the bounds-safe stable merge sort.
//
// With a LIMIT of k rows, the first k places are kept with a bounded heap
// instead of sorting every row whenever the values make the comparison a
// weak order; then the stable order is one sequence whatever the algorithm,
// and the heap finds its first k places exactly. The comparison is a weak
// order unless an item mixes numbers with other non-NULL values (numbers
// compare numerically, but by their texts with the others) or holds NaN
// (equal to every number); such rows take the full merge sort, so that
// every answer stays the one the full sort gives.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/eval/sql_value.h"
#include "sql/eval/stable_sort.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// Moves the elements of `items` into the order `order` (a permutation of
// their positions).
template <class Vector>
void apply_order(Vector& items, const std::vector<std::size_t>& order) {
  Vector sorted(items.get_allocator());
  sorted.reserve(items.size());
  for (std::size_t k : order) sorted.push_back(std::move(items[k]));
  items = std::move(sorted);
}

class OrderKeys {
 public:
  // The values of `rows` rows live in `memory`.
  OrderKeys(std::span<const OrderItem> items, std::size_t rows,
            std::pmr::memory_resource* memory = std::pmr::get_default_resource());

  // Evaluates every item on `ctx` as the values of row `row`.
  void fill(std::size_t row, EvalContext& ctx);
  // Sets the value of item `item` for row `row` (for callers that evaluate
  // the items themselves).
  void set(std::size_t row, std::size_t item, SqlValue value);
  // fill and set write only the values of their row: different rows may be
  // filled side by side.

  // The first item on which rows a and b differ decides; equal on all items
  // gives equivalent.
  std::weak_ordering compare(std::size_t a, std::size_t b) const;

  // Sorts row positions stably by their values; `tie_break(a, b)` orders
  // rows equal on every item.
  template <class TieBreak>
  void sort(std::vector<std::size_t>& positions, TieBreak&& tie_break) const {
    const std::vector<std::size_t> order =
        stable_sort_order(positions.size(), [&](std::size_t i, std::size_t j) {
          std::weak_ordering c = compare(positions[i], positions[j]);
          if (c == 0) c = tie_break(positions[i], positions[j]);
          return c < 0;
        });
    apply_order(positions, order);
  }
  void sort(std::vector<std::size_t>& positions) const {
    sort(positions, [](std::size_t, std::size_t) { return std::weak_ordering::equivalent; });
  }

  // The first `limit` places of sorted_order(tie_break) (every place when
  // there is no limit), through a bounded heap where the values allow it.
  // REQUIRES: `tie_break` is a weak order (as the bytes of pks are).
  template <class TieBreak>
  std::vector<std::size_t> first_in_order(std::optional<std::uint64_t> limit,
                                          TieBreak&& tie_break) const {
    if (!limit || *limit >= rows_ || !weak_order()) {
      std::vector<std::size_t> order = sorted_order(tie_break);
      if (limit && order.size() > *limit) order.resize(*limit);
      return order;
    }
    return bounded_stable_order(rows_, *limit, [&](std::size_t a, std::size_t b) {
      const std::weak_ordering c = compare(a, b);
      return c != 0 ? c : tie_break(a, b);
    });
  }
  std::vector<std::size_t> first_in_order(std::optional<std::uint64_t> limit) const {
    return first_in_order(limit, [](std::size_t, std::size_t) { return std::weak_ordering::equivalent; });
  }

  // The stable sorted order of all rows: result[k] is the row placed k-th.
  template <class TieBreak>
  std::vector<std::size_t> sorted_order(TieBreak&& tie_break) const {
    std::vector<std::size_t> positions(rows_);
    for (std::size_t i = 0; i < rows_; ++i) positions[i] = i;
    sort(positions, std::forward<TieBreak>(tie_break));
    return positions;
  }

 private:
  // Whether compare, on the values filled so far, is a weak order.
  bool weak_order() const;

  std::span<const OrderItem> items_;
  std::size_t rows_;
  std::pmr::vector<SqlValue> values_;  // row-major: rows_ x items_.size()
};

// Sorts `rows` stably by `items`, each row's values taken once on its own
// context (reading the document fields the items name without a DOM), and
// keeps the first `limit` rows: the ORDER BY and LIMIT of a SELECT over
// stored or materialised rows. With `workers`, many rows and items that
// read the row alone, parts of the rows take their values side by side.
void sort_rows(std::pmr::vector<RowView>& rows, std::span<const OrderItem> items,
               std::optional<std::uint64_t> limit = std::nullopt,
               util::WorkerPool* workers = nullptr);

// Whether every item's expression reads the row alone (expr_reads_row_alone).
bool order_items_read_row_alone(std::span<const OrderItem> items);

}  // namespace nimbrook::sql
