#include "sql/exec/window_select.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "sql/exec/order_keys.h"
#include "sql/exec/select_projection.h"
#include "util/unicode.h"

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
// gathers for it and, at the end, its values (one per input row).
struct WindowItem {
  WindowItem(const Expr::WindowFunction& c, std::size_t rows, std::pmr::memory_resource* memory)
      : call(&c),
        name(util::to_upper(c.name)),
        kind(window_kind(name)),
        reads_argument((kind == WindowKind::Lag || kind == WindowKind::Lead) && !c.args.empty()),
        compares_peers(kind == WindowKind::Rank || kind == WindowKind::DenseRank),
        partitions(memory),
        peer_key(memory),
        order(c.order_by, rows, memory),
        argument(memory),
        values(rows, memory) {
    if (compares_peers) peer_key.resize(rows);
    if (reads_argument) argument.resize(rows);
  }

  const Expr::WindowFunction* call;
  std::string name;  // upper-cased, as errors name it
  std::optional<WindowKind> kind;
  bool reads_argument;  // LAG or LEAD with a first argument
  bool compares_peers;  // RANK or DENSE_RANK: the peer keys decide
  // Partition key (PARTITION BY texts joined by "|") -> its rows, in input
  // order; partitions in key order.
  std::pmr::map<std::string, std::vector<std::size_t>, std::less<>> partitions;
  std::pmr::vector<std::string> peer_key;       // OVER ORDER BY texts joined by "|"
  OrderKeys order;                              // the OVER clause's ORDER BY values
  std::pmr::vector<Result<SqlValue>> argument;  // LAG/LEAD: the first argument on each row
  std::optional<NimbrookError> key_error;       // the first PARTITION BY / ORDER BY error
  std::pmr::vector<SqlValue> values;
};

// Reads row `row` for `window`: its partition, its OVER ORDER BY values
// (and their peer key when ranks need it) and, for LAG/LEAD, its argument.
// Errors are kept for `compute`. `key` is scratch space.
void gather(WindowItem& window, std::size_t row, EvalContext& ctx, std::string& key) {
  if (window.key_error) return;  // that error ends the statement anyway
  key.clear();
  for (std::size_t i = 0; i < window.call->partition_by.size(); ++i) {
    Result<SqlValue> value = ctx.eval(window.call->partition_by[i]);
    if (!value) {
      window.key_error = std::move(value).error();
      return;
    }
    if (i > 0) key += '|';
    key += value->to_sort_string();
  }
  auto partition = window.partitions.find(key);
  if (partition == window.partitions.end()) partition = window.partitions.try_emplace(key).first;
  partition->second.push_back(row);
  for (std::size_t i = 0; i < window.call->order_by.size(); ++i) {
    Result<SqlValue> value = ctx.eval(window.call->order_by[i].expr);
    if (!value) {
      window.key_error = std::move(value).error();
      return;
    }
    if (window.compares_peers) {
      std::string& peer = window.peer_key[row];
      if (i > 0) peer += '|';
      peer += value->to_sort_string();
    }
    window.order.set(row, i, std::move(*value));
  }
  if (window.reads_argument) window.argument[row] = ctx.eval(window.call->args[0]);
}

// The values of one partition's members, walked in their window order.
Status rank_members(WindowItem& window, const std::vector<std::size_t>& members) {
  for (std::size_t j = 0; j < members.size(); ++j) {
    const std::size_t m = members[j];
    const bool first = j == 0;
    const bool peer_of_previous = !first && window.compares_peers &&
                                  window.peer_key[m] == window.peer_key[members[j - 1]];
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

// Window order and values of one window item.
Status compute(WindowItem& window) {
  if (window.key_error) return fail(*window.key_error);
  if (!window.call->order_by.empty()) {
    for (auto& [key, members] : window.partitions) window.order.sort(members);
  }
  if (!window.kind) return fail(NimbrookError::sql_execution("unsupported window function: " + window.name));
  for (const auto& [key, members] : window.partitions) NB_TRY(rank_members(window, members));
  return {};
}

}  // namespace

Result<SqlResult> execute_window_select(std::span<const RowView> rows,
                                        const std::vector<SelectItem>& items,
                                        const std::optional<std::vector<OrderItem>>& order_by,
                                        std::optional<std::uint64_t> limit,
                                        std::pmr::memory_resource* memory) {
  const std::size_t n = rows.size();
  std::vector<WindowItem> windows;
  windows.reserve(items.size());
  std::vector<std::optional<std::size_t>> window_of_item(items.size());
  // The document fields the window keys and the statement's ORDER BY read,
  // found in one pass per row; the plain items' own.
  FieldPlan key_plan;
  FieldPlan item_plan;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* e = items[i].get_if<SelectItem::ExprItem>();
    if (e == nullptr) continue;
    const auto* call = e->expr.get_if<Expr::WindowFunction>();
    if (call == nullptr) {
      item_plan.add(e->expr);
      continue;
    }
    window_of_item[i] = windows.size();
    windows.emplace_back(*call, n, memory);
    for (const Expr& part : call->partition_by) key_plan.add(part);
    for (const OrderItem& part : call->order_by) key_plan.add(part.expr);
    if (windows.back().reads_argument) key_plan.add(call->args[0]);
  }
  if (order_by) {
    for (const OrderItem& part : *order_by) key_plan.add(part.expr);
  }

  // One pass, one context per row, for everything the window values and
  // the output order need.
  std::optional<OrderKeys> statement_order;
  if (order_by) statement_order.emplace(*order_by, n, memory);
  std::string key;
  for (std::size_t r = 0; r < n; ++r) {
    EvalContext ctx(rows[r].pk, rows[r].doc, key_plan.empty() ? nullptr : &key_plan);
    for (WindowItem& window : windows) gather(window, r, ctx, key);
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

  // Slot i holds item i's value; `*` items add the pk and the document.
  const RowLayout layout = RowLayout::for_items(items, {"pk", "doc"});
  const std::size_t pk_slot = items.size();
  const std::size_t doc_slot = items.size() + 1;
  // The plain items are evaluated on the rows projected, in output order:
  // the first error met there ends the statement.
  SqlResult::Rows out;
  out.rows.reserve(order.size());
  std::vector<SqlValue> plain(items.size());
  for (std::size_t r : order) {
    EvalContext ctx(rows[r].pk, rows[r].doc, item_plan.empty() ? nullptr : &item_plan);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto* e = items[i].get_if<SelectItem::ExprItem>();
      if (e != nullptr && !window_of_item[i]) plain[i] = NB_TRY(ctx.eval(e->expr));
    }
    out.rows.push_back(layout.write([&](std::string& text, std::size_t slot) {
      if (slot == pk_slot) {
        append_text_json(text, rows[r].pk);
      } else if (slot == doc_slot) {
        append_row_json(text, rows[r].doc);
      } else if (window_of_item[slot]) {
        append_value_json(text, windows[*window_of_item[slot]].values[r]);
      } else {
        append_value_json(text, plain[slot]);
      }
    }));
  }
  return out;
}

}  // namespace nimbrook::sql
