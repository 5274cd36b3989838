#include "sql/eval/ordering.h"

#include <string>

#include "sql/eval/eval_context.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

namespace {

// Numeric order where NaN equals everything.
std::weak_ordering compare_numbers_nan_equal(double a, double b) {
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace

std::weak_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares bytes unsigned
  if (c < 0) return std::weak_ordering::less;
  if (c > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_sort_values(const SqlValue& a, const SqlValue& b) {
  if (a.is_null()) return b.is_null() ? std::weak_ordering::equivalent : std::weak_ordering::less;
  if (b.is_null()) return std::weak_ordering::greater;
  if (a.is_number() && b.is_number()) return compare_numbers_nan_equal(a.as_number(), b.as_number());
  if (a.is_text() && b.is_text()) return compare_bytes(a.as_text(), b.as_text());
  return compare_bytes(a.to_sort_string(), b.to_sort_string());
}

namespace {

SqlValue eval_or_null(const Expr& expr, EvalContext& ctx) {
  Result<SqlValue> v = ctx.eval(expr);
  ignore_error(v, "an ORDER BY value that fails to evaluate sorts as NULL");
  return v ? std::move(*v) : SqlValue::null();
}

}  // namespace

SqlValue eval_sort_value(const Expr& expr, SortRow row) {
  EvalContext ctx(row.pk, row.doc);
  return eval_or_null(expr, ctx);
}

std::weak_ordering compare_by_order_items(std::span<const OrderItem> items, EvalContext& x,
                                          EvalContext& y) {
  for (const OrderItem& item : items) {
    const SqlValue vx = eval_or_null(item.expr, x);
    const SqlValue vy = eval_or_null(item.expr, y);
    std::weak_ordering c = compare_sort_values(vx, vy);
    if (item.direction == OrderDirection::Desc) c = 0 <=> c;
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_by_order_items(std::span<const OrderItem> items, SortRow x, SortRow y) {
  EvalContext cx(x.pk, x.doc);
  EvalContext cy(y.pk, y.doc);
  return compare_by_order_items(items, cx, cy);
}

std::optional<double> gap_fill_bucket(std::string_view row_json, std::string_view key) {
  Result<util::Json> parsed = util::parse_json(row_json, util::DuplicateKeys::KeepLast);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(key);
  if (it == parsed->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();  // integers become the nearest float
}

std::weak_ordering compare_gap_fill_buckets(const std::optional<double>& a,
                                            const std::optional<double>& b) {
  if (!a || !b) return a.has_value() <=> b.has_value();  // none before numbers
  return compare_numbers_nan_equal(*a, *b);
}

void sort_gap_filled_rows(std::vector<std::string>& rows_json, std::string_view key) {
  stable_sort_items(rows_json, [&](const std::string& a, const std::string& b) {
    return compare_gap_fill_buckets(gap_fill_bucket(a, key), gap_fill_bucket(b, key)) < 0;
  });
}

}  // namespace nimbrook::sql
