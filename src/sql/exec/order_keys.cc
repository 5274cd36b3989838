#include "sql/exec/order_keys.h"

#include <utility>

#include "sql/eval/ordering.h"

namespace nimbrook::sql {

OrderKeys::OrderKeys(std::span<const OrderItem> items, std::size_t rows,
                     std::pmr::memory_resource* memory)
    : items_(items), rows_(rows), values_(rows * items.size(), memory) {}

void OrderKeys::fill(std::size_t row, EvalContext& ctx) {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Result<SqlValue> v = ctx.eval(items_[i].expr);
    ignore_error(v, "an ORDER BY value that fails to evaluate sorts as NULL");
    values_[row * items_.size() + i] = v ? std::move(*v) : SqlValue::null();
  }
}

std::weak_ordering OrderKeys::compare(std::size_t a, std::size_t b) const {
  const std::size_t m = items_.size();
  for (std::size_t i = 0; i < m; ++i) {
    std::weak_ordering c = compare_sort_values(values_[a * m + i], values_[b * m + i]);
    if (items_[i].direction == OrderDirection::Desc) c = 0 <=> c;
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

void sort_rows(std::pmr::vector<RowView>& rows, std::span<const OrderItem> items) {
  OrderKeys keys(items, rows.size(), rows.get_allocator().resource());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EvalContext ctx(rows[i].pk, rows[i].doc);
    keys.fill(i, ctx);
  }
  apply_order(rows, keys.sorted_order());
}

}  // namespace nimbrook::sql
