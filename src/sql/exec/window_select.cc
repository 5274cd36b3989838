#include "sql/exec/window_select.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "sql/exec/display_name.h"
#include "sql/exec/order_keys.h"
#include "sql/exec/select_projection.h"
#include "util/json_writer.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace {

enum class WindowKind { RowNumber, Rank, DenseRank, Lag, Lead };

std::optional<WindowKind> window_kind(std::string_view upper_name) {
  if (upper_name == "ROW_NUMBER") return WindowKind::RowNumber;
  if (upper_name == "RANK") return WindowKind::Rank;
  if (upper_name == "DENSE_RANK") return WindowKind::DenseRank;
  if (upper_name == "LAG") return WindowKind::Lag;
  if (upper_name == "LEAD") return WindowKind::Lead;
  return std::nullopt;
}

// One select item that is a window call, with what the pass over the rows
// gathers for it (one entry per input row) and, at the end, its values.
struct WindowItem {
  WindowItem(const Expr::WindowFunction& c, std::size_t rows)
      : call(&c),
        name(util::to_upper(c.name)),
        kind(window_kind(name)),
        reads_argument((kind == WindowKind::Lag || kind == WindowKind::Lead) && !c.args.empty()),
        partition_key(rows),
        peer_key(rows),
        order(c.order_by, rows),
        values(rows) {
    if (reads_argument) argument.resize(rows);
  }

  const Expr::WindowFunction* call;
  std::string name;  // upper-cased, as errors name it
  std::optional<WindowKind> kind;
  bool reads_argument;  // LAG or LEAD with a first argument
  std::vector<std::string> partition_key;
  std::vector<std::string> peer_key;
  OrderKeys order;                          // the OVER clause's ORDER BY values
  std::vector<Result<SqlValue>> argument;   // LAG/LEAD: the first argument on each row
  std::optional<NimbrookError> key_error;   // the first PARTITION BY / ORDER BY error
  std::vector<SqlValue> values;
};

// Reads row `row` for `window`: its partition and peer keys (texts joined by
// "|") and, for LAG/LEAD, its argument. Errors are kept for `compute`.
void gather(WindowItem& window, std::size_t row, EvalContext& ctx) {
  if (window.key_error) return;  // that error ends the statement anyway
  std::string& partition = window.partition_key[row];
  for (std::size_t i = 0; i < window.call->partition_by.size(); ++i) {
    Result<SqlValue> value = ctx.eval(window.call->partition_by[i]);
    if (!value) {
      window.key_error = std::move(value).error();
      return;
    }
    if (i > 0) partition += '|';
    partition += value->to_sort_string();
  }
  std::string& peer = window.peer_key[row];
  for (std::size_t i = 0; i < window.call->order_by.size(); ++i) {
    Result<SqlValue> value = ctx.eval(window.call->order_by[i].expr);
    if (!value) {
      window.key_error = std::move(value).error();
      return;
    }
    if (i > 0) peer += '|';
    peer += value->to_sort_string();
    window.order.set(row, i, std::move(*value));
  }
  if (window.reads_argument) window.argument[row] = ctx.eval(window.call->args[0]);
}

// The values of one partition's members, walked in their window order.
Status rank_members(WindowItem& window, const std::vector<std::size_t>& members) {
  for (std::size_t j = 0; j < members.size(); ++j) {
    const std::size_t m = members[j];
    const bool first = j == 0;
    const bool peer_of_previous = !first && window.peer_key[m] == window.peer_key[members[j - 1]];
    switch (*window.kind) {
      case WindowKind::RowNumber:
        window.values[m] = SqlValue::number(static_cast<double>(j + 1));
        break;
      case WindowKind::Rank:
        window.values[m] = peer_of_previous ? window.values[members[j - 1]]
                                          : SqlValue::number(static_cast<double>(j + 1));
        break;
      case WindowKind::DenseRank:
        window.values[m] = first ? SqlValue::number(1.0)
                               : SqlValue::number(window.values[members[j - 1]].as_number() +
                                                  (peer_of_previous ? 0.0 : 1.0));
        break;
      case WindowKind::Lag:
        if (!first && window.reads_argument) window.values[m] = NB_TRY(window.argument[members[j - 1]]);
        break;
      case WindowKind::Lead:
        if (j + 1 < members.size() && window.reads_argument) {
          window.values[m] = NB_TRY(window.argument[members[j + 1]]);
        }
        break;
    }
  }
  return {};
}

// Partitions, window order and values of one window item.
Status compute(WindowItem& window) {
  if (window.key_error) return fail(*window.key_error);
  std::map<std::string_view, std::vector<std::size_t>> partitions;
  for (std::size_t row = 0; row < window.partition_key.size(); ++row) {
    partitions[window.partition_key[row]].push_back(row);
  }
  if (!window.call->order_by.empty()) {
    for (auto& [key, members] : partitions) window.order.sort(members);
  }
  if (!window.kind) return fail(NimbrookError::sql_execution("unsupported window function: " + window.name));
  for (const auto& [key, members] : partitions) NB_TRY(rank_members(window, members));
  return {};
}

}  // namespace

Result<SqlResult> execute_window_select(const std::vector<VisibleRow>& rows,
                                        const std::vector<SelectItem>& items,
                                        const std::optional<std::vector<OrderItem>>& order_by,
                                        std::optional<std::uint64_t> limit) {
  const std::size_t n = rows.size();
  std::vector<WindowItem> windows;
  std::vector<std::optional<std::size_t>> window_of_item(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* e = items[i].get_if<SelectItem::ExprItem>();
    const auto* call = e != nullptr ? e->expr.get_if<Expr::WindowFunction>() : nullptr;
    if (call == nullptr) continue;
    window_of_item[i] = windows.size();
    windows.emplace_back(*call, n);
  }

  // One pass, one context per row: every value the statement reads from a
  // row is taken here, so each document is parsed at most once. The plain
  // items' results (errors included) wait for the projection.
  std::vector<Result<SqlValue>> plain(n * items.size());
  std::optional<OrderKeys> statement_order;
  if (order_by) statement_order.emplace(*order_by, n);
  for (std::size_t r = 0; r < n; ++r) {
    EvalContext ctx(rows[r].pk, rows[r].doc);
    for (WindowItem& window : windows) gather(window, r, ctx);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto* e = items[i].get_if<SelectItem::ExprItem>();
      if (e != nullptr && !window_of_item[i]) plain[r * items.size() + i] = ctx.eval(e->expr);
    }
    if (statement_order) statement_order->fill(r, ctx);
  }
  for (WindowItem& window : windows) NB_TRY(compute(window));

  std::vector<std::size_t> order;
  if (statement_order) {
    order = statement_order->first_in_order(limit);
  } else {
    order.resize(n);
    for (std::size_t r = 0; r < n; ++r) order[r] = r;
  }
  if (limit && order.size() > *limit) order.resize(*limit);

  SqlResult::Rows out;
  out.rows.reserve(order.size());
  for (std::size_t r : order) {
    util::Json object = util::Json::object();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto* e = items[i].get_if<SelectItem::ExprItem>();
      if (e == nullptr) {
        object["pk"] = util::decode_utf8_lossy(rows[r].pk);
        object["doc"] = decode_row_json(rows[r].doc);
        continue;
      }
      SqlValue value;
      if (window_of_item[i]) {
        value = windows[*window_of_item[i]].values[r];
      } else {
        value = NB_TRY(plain[r * items.size() + i]);
      }
      object[e->alias ? *e->alias : expr_display_name(e->expr)] = value_to_json(value);
    }
    out.rows.push_back(util::write_json(object, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  return out;
}

}  // namespace nimbrook::sql
