#include "sql/exec/order_keys.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "sql/eval/doc_fields.h"
#include "sql/eval/ordering.h"
#include "sql/parser/expr_classify.h"
#include "util/worker_pool.h"

namespace nimbrook::sql {

OrderKeys::OrderKeys(std::span<const OrderItem> items, std::size_t rows,
                     std::pmr::memory_resource* memory)
    : items_(items), rows_(rows), values_(rows * items.size(), memory) {}

void OrderKeys::fill(std::size_t row, EvalContext& ctx) {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Result<SqlValue> v = ctx.eval(items_[i].expr);
    ignore_error(v, "an ORDER BY value that fails to evaluate sorts as NULL");
    set(row, i, v ? std::move(*v) : SqlValue::null());
  }
}

void OrderKeys::set(std::size_t row, std::size_t item, SqlValue value) {
  values_[row * items_.size() + item] = std::move(value);
}

bool OrderKeys::weak_order() const {
  // NULLs come first and equal among themselves; numbers without NaN are in
  // numeric order; texts and booleans in the order of their sort texts.
  // Each item on its own is then a weak order, and so is the list of them.
  const std::size_t m = items_.size();
  for (std::size_t i = 0; i < m; ++i) {
    bool number = false;
    bool other = false;  // text or boolean
    for (std::size_t row = 0; row < rows_; ++row) {
      const SqlValue& value = values_[row * m + i];
      if (value.is_number()) {
        if (std::isnan(value.as_number())) return false;
        number = true;
      } else if (!value.is_null()) {
        other = true;
      }
      if (number && other) return false;
    }
  }
  return true;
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

bool order_items_read_row_alone(std::span<const OrderItem> items) {
  return std::ranges::all_of(items,
                             [](const OrderItem& item) { return expr_reads_row_alone(item.expr); });
}

void sort_rows(std::pmr::vector<RowView>& rows, std::span<const OrderItem> items,
               std::optional<std::uint64_t> limit, util::WorkerPool* workers) {
  FieldPlan plan;
  for (const OrderItem& item : items) plan.add(item.expr);
  OrderKeys keys(items, rows.size(), rows.get_allocator().resource());
  if (!order_items_read_row_alone(items)) workers = nullptr;  // values taken in row order
  // A value that fails is NULL: no row fails.
  const Status filled = util::visit_in_parts(
      workers, rows.size(), kRowsPerPart, [&](std::size_t i, std::size_t) -> Status {
        EvalContext ctx(rows[i].pk, rows[i].doc, plan.empty() ? nullptr : &plan);
        keys.fill(i, ctx);
        return {};
      });
  ignore_error(filled, "filling sort values never fails");
  apply_order(rows, keys.first_in_order(limit));
}

}  // namespace nimbrook::sql
