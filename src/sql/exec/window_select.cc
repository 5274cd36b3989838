#include "sql/exec/window_select.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "sql/exec/order_keys.h"
#include "sql/exec/select_projection.h"
#include "sql/parser/expr_classify.h"
#include "util/unicode.h"
#include "util/worker_pool.h"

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

// Reads row `row` for `window`: its partition key into `key`, its OVER
// ORDER BY values (and their peer key when ranks need it) and, for
// LAG/LEAD, its argument. Writes only what belongs to the row (and `key`),
// so rows may be read side by side; the first PARTITION BY or ORDER BY
// error is returned and ends the reading of that row.
Status read_row(WindowItem& window, std::size_t row, EvalContext& ctx, std::string& key) {
  key.clear();
  for (std::size_t i = 0; i < window.call->partition_by.size(); ++i) {
    const SqlValue value = NB_TRY(ctx.eval(window.call->partition_by[i]));
    if (i > 0) key += '|';
    key += value.to_sort_string();
  }
  for (std::size_t i = 0; i < window.call->order_by.size(); ++i) {
    SqlValue value = NB_TRY(ctx.eval(window.call->order_by[i].expr));
    if (window.compares_peers) {
      std::string& peer = window.peer_key[row];
      if (i > 0) peer += '|';
      peer += value.to_sort_string();
    }
    window.order.set(row, i, std::move(value));
  }
  if (window.reads_argument) window.argument[row] = ctx.eval(window.call->args[0]);
  return {};
}

// Puts row `row` into the partition of key `key`; rows come in input order.
void place(WindowItem& window, std::size_t row, const std::string& key) {
  auto partition = window.partitions.find(key);
  if (partition == window.partitions.end()) partition = window.partitions.try_emplace(key).first;
  partition->second.push_back(row);
}

// Reads row `row` for `window` and places it; after the first error the
// window reads no more rows, as that error ends the statement anyway.
void gather(WindowItem& window, std::size_t row, EvalContext& ctx, std::string& key) {
  if (window.key_error) return;
  if (Status read = read_row(window, row, ctx, key); !read) {
    window.key_error = std::move(read).error();
    return;
  }
  place(window, row, key);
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

// Orders the members of every partition of `window` by its OVER ORDER BY;
// with `workers` and many rows, partitions side by side.
void sort_partitions(WindowItem& window, std::size_t rows, util::WorkerPool* workers) {
  if (window.call->order_by.empty()) return;
  std::vector<std::vector<std::size_t>*> members;
  members.reserve(window.partitions.size());
  for (auto& [key, partition] : window.partitions) members.push_back(&partition);
  if (workers == nullptr || members.size() < 2 || rows < 2 * kRowsPerPart) {
    for (std::vector<std::size_t>* partition : members) window.order.sort(*partition);
    return;
  }
  workers->run(members.size(), [&](std::size_t i) { window.order.sort(*members[i]); });
}

// Window order and values of one window item.
Status compute(WindowItem& window, std::size_t rows, util::WorkerPool* workers) {
  if (window.key_error) return fail(*window.key_error);
  sort_partitions(window, rows, workers);
  if (!window.kind) return fail(NimbrookError::sql_execution("unsupported window function: " + window.name));
  for (const auto& [key, members] : window.partitions) NB_TRY(rank_members(window, members));
  return {};
}

// Reads every row for every window and for the statement's ORDER BY, in
// parts side by side: each part reads its rows in order, a window stops at
// its first failing row, and the rows are then placed in input order up to
// the first failing row over all parts, as one pass in order places them.
// REQUIRES: every expression read reads the row alone.
void gather_in_parts(std::span<const RowView> rows, std::vector<WindowItem>& windows,
                     const FieldPlan& key_plan, OrderKeys* statement_order,
                     util::WorkerPool& workers) {
  const std::size_t n = rows.size();
  const std::size_t parts = util::part_count(&workers, n, kRowsPerPart);
  struct Failure {
    std::size_t row;
    NimbrookError error;
  };
  // keys[w][r]: row r's partition key for window w; failed[w][p]: the first
  // failure of window w in part p.
  std::vector<std::vector<std::string>> keys(windows.size(), std::vector<std::string>(n));
  std::vector<std::vector<std::optional<Failure>>> failed(
      windows.size(), std::vector<std::optional<Failure>>(parts));
  const Status read = util::visit_in_parts(
      &workers, n, kRowsPerPart, [&](std::size_t r, std::size_t part) -> Status {
        EvalContext ctx(rows[r].pk, rows[r].doc, key_plan.empty() ? nullptr : &key_plan);
        for (std::size_t w = 0; w < windows.size(); ++w) {
          if (failed[w][part]) continue;
          if (Status row_read = read_row(windows[w], r, ctx, keys[w][r]); !row_read) {
            failed[w][part] = Failure{r, std::move(row_read).error()};
          }
        }
        if (statement_order) statement_order->fill(r, ctx);
        return {};
      });
  ignore_error(read, "reading a row records its failure and goes on");
  for (std::size_t w = 0; w < windows.size(); ++w) {
    std::size_t end = n;
    for (std::optional<Failure>& failure : failed[w]) {
      if (!failure) continue;
      end = failure->row;
      windows[w].key_error = std::move(failure->error);
      break;
    }
    for (std::size_t r = 0; r < end; ++r) place(windows[w], r, keys[w][r]);
  }
}

// Whether every expression the window keys, the LAG/LEAD arguments and the
// statement's ORDER BY read reads the row alone.
bool keys_read_row_alone(const std::vector<WindowItem>& windows,
                         const std::optional<std::vector<OrderItem>>& order_by) {
  for (const WindowItem& window : windows) {
    if (!std::ranges::all_of(window.call->partition_by, expr_reads_row_alone) ||
        !order_items_read_row_alone(window.call->order_by) ||
        (window.reads_argument && !expr_reads_row_alone(window.call->args[0]))) {
      return false;
    }
  }
  return !order_by || order_items_read_row_alone(*order_by);
}

}  // namespace

Result<SqlResult> execute_window_select(std::span<const RowView> rows,
                                        const std::vector<SelectItem>& items,
                                        const std::optional<std::vector<OrderItem>>& order_by,
                                        std::optional<std::uint64_t> limit,
                                        std::pmr::memory_resource* memory,
                                        util::WorkerPool* workers) {
  const std::size_t n = rows.size();
  std::vector<WindowItem> windows;
  windows.reserve(items.size());
  std::vector<std::optional<std::size_t>> window_of_item(items.size());
  // The document fields the window keys and the statement's ORDER BY read,
  // found in one pass per row.
  FieldPlan key_plan;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* e = items[i].get_if<SelectItem::ExprItem>();
    if (e == nullptr) continue;
    const auto* call = e->expr.get_if<Expr::WindowFunction>();
    if (call == nullptr) continue;
    window_of_item[i] = windows.size();
    windows.emplace_back(*call, n, memory);
    for (const Expr& part : call->partition_by) key_plan.add(part);
    for (const OrderItem& part : call->order_by) key_plan.add(part.expr);
    if (windows.back().reads_argument) key_plan.add(call->args[0]);
  }
  if (order_by) {
    for (const OrderItem& part : *order_by) key_plan.add(part.expr);
  }
  if (n < 2 * kRowsPerPart) workers = nullptr;

  // One pass, one context per row, for everything the window values and
  // the output order need.
  std::optional<OrderKeys> statement_order;
  if (order_by) statement_order.emplace(*order_by, n, memory);
  if (workers != nullptr && keys_read_row_alone(windows, order_by)) {
    gather_in_parts(rows, windows, key_plan, statement_order ? &*statement_order : nullptr,
                    *workers);
  } else {
    std::string key;
    for (std::size_t r = 0; r < n; ++r) {
      EvalContext ctx(rows[r].pk, rows[r].doc, key_plan.empty() ? nullptr : &key_plan);
      for (WindowItem& window : windows) gather(window, r, ctx, key);
      if (statement_order) statement_order->fill(r, ctx);
    }
  }
  for (WindowItem& window : windows) NB_TRY(compute(window, n, workers));

  std::vector<std::size_t> order;
  if (statement_order) {
    order = statement_order->first_in_order(limit);
  } else {
    order.resize(n);
    for (std::size_t r = 0; r < n; ++r) order[r] = r;
  }
  if (limit && order.size() > *limit) order.resize(*limit);

  // Slot i holds item i's value; `*` items add the pk and the document.
  // The plain items are evaluated on the rows projected, in output order:
  // the first error met there ends the statement.
  const RowLayout layout = RowLayout::for_items(items, {"pk", "doc"});
  SqlResult::Rows out;
  NB_TRY(write_item_rows(
      rows, order.size(), [&](std::size_t k) { return order[k]; }, items,
      [&](std::size_t i) { return !window_of_item[i]; }, layout,
      [&](std::string& text, std::size_t r, std::size_t slot) {
        append_value_json(text, windows[*window_of_item[slot]].values[r]);
      },
      workers, out.rows));
  return out;
}

}  // namespace nimbrook::sql
