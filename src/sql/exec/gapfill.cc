#include "sql/exec/gapfill.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "sql/eval/datetime.h"
#include "sql/eval/ordering.h"
#include "sql/eval/stable_sort.h"
#include "sql/exec/aggregate_expr.h"
#include "sql/exec/order_keys.h"
#include "sql/parser/ascii_case.h"
#include "sql/parser/expr_classify.h"
#include "util/float_convert.h"

namespace nimbrook::sql {

namespace {

const Expr::Function* call_named(const Expr& expr, std::string_view name) {
  const auto* call = expr.get_if<Expr::Function>();
  return call != nullptr && equals_ignore_ascii_case(call->name, name) ? call : nullptr;
}

// The expression item of `item`, or null for `*`.
const SelectItem::ExprItem* expr_item_of(const SelectItem& item) {
  return item.get_if<SelectItem::ExprItem>();
}

std::string output_name(const SelectItem::ExprItem& item) {
  return item.alias ? *item.alias : aggregate_display_name(item.expr);
}

// The output names of the items that call `function` with an argument.
std::vector<std::string> names_of_items_calling(const std::vector<SelectItem>& items,
                                                std::string_view function) {
  std::vector<std::string> names;
  for (const SelectItem& item : items) {
    const auto* e = expr_item_of(item);
    const Expr::Function* call = e != nullptr ? call_named(e->expr, function) : nullptr;
    if (call != nullptr && !call->args.empty()) names.push_back(output_name(*e));
  }
  return names;
}

// The object of a generated row without its bucket: null under every item
// that calls an aggregate, LOCF or INTERPOLATE.
util::Json generated_row_template(const std::vector<SelectItem>& items) {
  util::Json object = util::Json::object();
  for (const SelectItem& item : items) {
    const auto* e = expr_item_of(item);
    const auto* call = e != nullptr ? e->expr.get_if<Expr::Function>() : nullptr;
    if (call == nullptr) continue;
    if (is_aggregate_function(call->name) || equals_ignore_ascii_case(call->name, "LOCF") ||
        equals_ignore_ascii_case(call->name, "INTERPOLATE")) {
      object[output_name(*e)] = nullptr;
    }
  }
  return object;
}

// The number under `key`, if any.
std::optional<double> number_at(const util::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Every LOCF key that is absent or null takes the last non-null value seen
// above it.
void fill_forward(std::vector<GroupOutputRow>& rows, const std::vector<std::string>& names) {
  std::vector<std::optional<util::Json>> last(names.size());
  for (GroupOutputRow& row : rows) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      auto it = row.object.find(names[k]);
      if (it == row.object.end() || it->is_null()) {
        if (last[k]) row.object[names[k]] = *last[k];
      } else {
        last[k] = *it;
      }
    }
  }
}

// In generated rows, every INTERPOLATE key that holds null takes the value
// on the line between the nearest rows above and below that are not
// generated and hold a number there; it stays null without both.
void interpolate(std::vector<GroupOutputRow>& rows, const std::vector<std::optional<double>>& buckets,
                 const std::vector<std::string>& names) {
  const std::size_t n = rows.size();
  for (const std::string& name : names) {
    // anchor[i]: (bucket, value) of row i when it can anchor a line.
    std::vector<std::optional<std::pair<double, double>>> anchor(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::optional<double> v = rows[i].generated ? std::nullopt : number_at(rows[i].object, name);
      if (v && buckets[i]) anchor[i] = std::pair(*buckets[i], *v);
    }
    std::vector<std::optional<std::pair<double, double>>> next(n);
    for (std::size_t i = n; i-- > 0;) next[i] = anchor[i] ? anchor[i] : (i + 1 < n ? next[i + 1] : std::nullopt);
    std::optional<std::pair<double, double>> previous;
    for (std::size_t i = 0; i < n; ++i) {
      if (anchor[i]) previous = anchor[i];
      if (!rows[i].generated || !buckets[i] || !previous || !next[i]) continue;
      auto it = rows[i].object.find(name);
      if (it == rows[i].object.end() || !it->is_null()) continue;
      const auto [b0, v0] = *previous;
      const auto [b1, v1] = *next[i];
      if (!(b1 > b0)) continue;
      *it = v0 + (v1 - v0) * (*buckets[i] - b0) / (b1 - b0);
    }
  }
}

NimbrookError gapfill_too_many_rows() {
  return NimbrookError::sql_execution("TIME_BUCKET_GAPFILL would generate more than " +
                                      std::to_string(kMaxGapFillRows) +
                                      " rows; use a larger interval or a narrower time range");
}

}  // namespace

std::optional<std::uint64_t> gapfill_interval(const std::vector<Expr>& group_by) {
  for (const Expr& expr : group_by) {
    const Expr::Function* call = call_named(expr, "TIME_BUCKET_GAPFILL");
    if (call == nullptr || call->args.size() < 2) continue;
    if (const auto* text = call->args[0].get_if<Expr::StringLit>()) {
      if (const std::optional<std::uint64_t> seconds = parse_interval_seconds(text->value)) {
        return seconds;
      }
    } else if (const auto* number = call->args[0].get_if<Expr::NumberLit>()) {
      return static_cast<std::uint64_t>(std::max<std::int64_t>(0, util::trunc_to_i64(number->value)));
    }
  }
  return std::nullopt;
}

Result<std::vector<GroupOutputRow>> apply_gapfill(std::vector<GroupOutputRow> rows,
                                                  std::uint64_t interval,
                                                  const std::vector<SelectItem>& items) {
  const SelectItem::ExprItem* bucket_item = nullptr;
  for (const SelectItem& item : items) {
    const auto* e = expr_item_of(item);
    if (e != nullptr && call_named(e->expr, "TIME_BUCKET_GAPFILL") != nullptr) {
      bucket_item = e;
      break;
    }
  }
  if (bucket_item == nullptr || rows.empty() || interval == 0) return rows;
  const std::string bucket_name = output_name(*bucket_item);

  std::unordered_set<std::uint64_t> present;
  std::uint64_t min = UINT64_MAX;
  std::uint64_t max = 0;
  for (const GroupOutputRow& row : rows) {
    const std::optional<double> bucket = number_at(row.object, bucket_name);
    if (!bucket) continue;
    const std::uint64_t b = util::trunc_to_u64(*bucket);
    present.insert(b);
    min = std::min(min, b);
    max = std::max(max, b);
  }
  if (present.empty()) return rows;

  // Steps from min to max; at least steps + 1 - |present| rows are missing.
  const std::uint64_t steps = (max - min) / interval;
  if (steps >= kMaxGapFillRows + present.size()) return fail(gapfill_too_many_rows());
  const util::Json gap_template = generated_row_template(items);
  std::size_t generated = 0;
  for (std::uint64_t b = min;; b += interval) {
    if (!present.contains(b)) {
      if (++generated > kMaxGapFillRows) return fail(gapfill_too_many_rows());
      util::Json object = gap_template;
      object[bucket_name] = b;
      rows.push_back(GroupOutputRow{std::string(), std::move(object), true});
    }
    if (max - b < interval) break;  // the next step would pass max (or 2^64 - 1)
  }

  // Gap-fill order: rows without a numeric bucket first, then ascending.
  std::vector<std::optional<double>> buckets;
  buckets.reserve(rows.size());
  for (const GroupOutputRow& row : rows) buckets.push_back(number_at(row.object, bucket_name));
  const std::vector<std::size_t> order = stable_sort_order(rows.size(), [&](std::size_t a, std::size_t b) {
    return compare_gap_fill_buckets(buckets[a], buckets[b]) < 0;
  });
  apply_order(rows, order);
  apply_order(buckets, order);

  fill_forward(rows, names_of_items_calling(items, "LOCF"));
  interpolate(rows, buckets, names_of_items_calling(items, "INTERPOLATE"));
  return rows;
}

}  // namespace nimbrook::sql
