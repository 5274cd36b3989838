#include "sql/exec/join_select.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "sql/eval/ordering.h"
#include "sql/exec/grouped_select.h"
#include "sql/exec/join_strategies.h"
#include "sql/exec/order_keys.h"
#include "sql/exec/select_projection.h"
#include "sql/parser/expr_classify.h"
#include "util/json_writer.h"
#include "util/utf8.h"
#include "util/worker_pool.h"

namespace nimbrook::sql {

namespace {

bool items_read_document(const std::vector<SelectItem>& items) {
  return std::ranges::any_of(items, [](const SelectItem& item) {
    const auto* e = item.get_if<SelectItem::ExprItem>();
    return e != nullptr && expr_reads_document(e->expr);
  });
}

bool any_reads_document(const std::vector<Expr>& exprs) {
  return std::ranges::any_of(exprs, [](const Expr& e) { return expr_reads_document(e); });
}

bool has_star(const std::vector<SelectItem>& items) {
  return std::ranges::any_of(items, [](const SelectItem& item) {
    return item.is<SelectItem::AllColumns>();
  });
}

bool has_aggregate(const std::vector<SelectItem>& items) {
  return std::ranges::any_of(items, [](const SelectItem& item) {
    const auto* e = item.get_if<SelectItem::ExprItem>();
    return e != nullptr && expr_contains_aggregate(e->expr);
  });
}

// A side's document as it appears in results: its JSON (a text that is not
// JSON as a string), null when missing; compact, keys in order. Made once
// per side row, however many joined rows show it.
class SideTexts {
 public:
  std::string_view of(const RowView* row) {
    if (row == nullptr) return "null";
    auto [it, fresh] = texts_.try_emplace(row);
    if (fresh) append_row_json(it->second, row->doc);
    return it->second;
  }

 private:
  std::unordered_map<const RowView*, std::string> texts_;
};

// Pairs the sides with the join's strategy, in join order.
Status pair_rows(const JoinSpec& join, std::span<const RowView> left,
                 std::span<const RowView> right, const JoinNames& names,
                 const JoinSink& sink) {
  const bool on_pk = is_pk_eq_join(join.on_clause, names.left, names.right);
  switch (join.join_type) {
    case JoinType::Inner:
      if (on_pk) return hash_join_on_pk(left, right, sink);
      return nested_loop_join(left, right, join.on_clause, names, false, false, sink);
    case JoinType::Left:
      if (on_pk) return left_hash_join_on_pk(left, right, sink);
      return nested_loop_join(left, right, join.on_clause, names, true, false, sink);
    case JoinType::Right:
      if (on_pk) return right_hash_join_on_pk(left, right, sink);
      return nested_loop_join(left, right, join.on_clause, names, false, true, sink);
    case JoinType::Cross:
      return cross_join(left, right, sink);
  }
  return {};
}

// Whether every pair of the sides is a joined row: a cross join, or a join
// without ON over two non-empty sides.
bool pairs_every_row(const JoinSpec& join) {
  return join.join_type == JoinType::Cross || !join.on_clause;
}

// The joined rows of a statement, after its WHERE, one at a time: each
// reaches `take` with its evaluation context (which holds the joined
// document when `with_document`, or WHERE needs it).
class JoinedRows {
 public:
  JoinedRows(const JoinSpec& join, std::span<const RowView> left,
             std::span<const RowView> right, const JoinNames& names,
             const std::optional<Expr>& where)
      : join_(join), left_(left), right_(right), names_(names), where_(where) {}

  // `take(row, context)`; an error it returns ends the walk.
  template <class Take>
  Status for_each(bool with_document, Take&& take) const {
    const bool scope_document = with_document || (where_ && expr_reads_document(*where_));
    return pair_rows(join_, left_, right_, names_, [&](JoinedRow row) -> Status {
      JoinedRowScope scope(names_, row.pk, row.left, row.right, scope_document);
      if (where_) {
        const SqlValue value = NB_TRY(scope.context().eval(*where_));
        if (!is_truthy(value)) return {};
      }
      return take(std::move(row), scope.context());
    });
  }

  // The number of joined rows, counted without keeping any.
  Result<std::uint64_t> count() const {
    if (!where_ && join_.join_type == JoinType::Cross) {
      return static_cast<std::uint64_t>(left_.size()) * right_.size();
    }
    std::uint64_t n = 0;
    NB_TRY(for_each(false, [&n](JoinedRow, EvalContext&) -> Status {
      ++n;
      return {};
    }));
    return n;
  }

  // The joined rows, kept within `budget`.
  Result<std::vector<JoinedRow>> keep(JoinBudget& budget) const {
    if (!where_ && pairs_every_row(join_)) {
      NB_TRY(budget.expect_rows(static_cast<std::uint64_t>(left_.size()) * right_.size(), 0));
    }
    std::vector<JoinedRow> kept;
    // A join on the pks pairs each row at most once.
    if (join_.join_type != JoinType::Cross && is_pk_eq_join(join_.on_clause, names_.left, names_.right)) {
      kept.reserve(std::max(left_.size(), right_.size()));
    }
    NB_TRY(for_each(false, [&](JoinedRow row, EvalContext&) -> Status {
      NB_TRY(budget.charge_row(row));
      kept.push_back(std::move(row));
      return {};
    }));
    return kept;
  }

 private:
  const JoinSpec& join_;
  std::span<const RowView> left_;
  std::span<const RowView> right_;
  const JoinNames& names_;
  const std::optional<Expr>& where_;
};

// ORDER BY (errors as NULL), then the joined pk's bytes; without ORDER BY
// the pk alone. With ORDER BY, only the first `limit` rows are put in order
// and kept.
void sort_joined(std::vector<JoinedRow>& rows,
                 const std::optional<std::vector<OrderItem>>& order_by,
                 std::optional<std::uint64_t> limit, const JoinNames& names,
                 util::WorkerPool& workers) {
  const auto by_pk = [&](std::size_t a, std::size_t b) {
    return compare_bytes(rows[a].pk, rows[b].pk);
  };
  if (!order_by) {
    const bool sorted = std::ranges::is_sorted(
        rows, [](const JoinedRow& a, const JoinedRow& b) { return a.pk < b.pk; });
    if (sorted) return;  // the pk order is a strict order: sorting would change nothing
    apply_order(rows, stable_sort_order(rows.size(), [&](std::size_t a, std::size_t b) {
                  return by_pk(a, b) < 0;
                }));
    return;
  }
  const bool with_document = std::ranges::any_of(
      *order_by, [](const OrderItem& item) { return expr_reads_document(item.expr); });
  OrderKeys keys(*order_by, rows.size());
  // A value that fails sorts as NULL: no row fails. Rows take their values
  // in parts when the items read the row alone.
  const Status filled = util::visit_in_parts(
      order_items_read_row_alone(*order_by) ? &workers : nullptr, rows.size(), kRowsPerPart,
      [&](std::size_t i, std::size_t) -> Status {
        JoinedRowScope scope(names, rows[i].pk, rows[i].left, rows[i].right, with_document);
        keys.fill(i, scope.context());
        return {};
      });
  ignore_error(filled, "filling sort values never fails");
  apply_order(rows, keys.first_in_order(limit, by_pk));
}

// Groups the joined rows as they come, in join order; none is kept.
Result<SqlResult> group_joined(const JoinedRows& joined, const Statement::Select& select) {
  const GroupClauses clauses{select.items, select.group_by, select.having, select.order_by,
                             select.limit};
  const bool with_document =
      items_read_document(select.items) || has_star(select.items) ||
      (select.group_by && any_reads_document(*select.group_by)) ||
      (select.having && expr_reads_document(*select.having));
  Grouping grouping(clauses);
  NB_TRY(joined.for_each(with_document, [&](JoinedRow row, EvalContext& context) {
    return grouping.add_row(row.pk, context);
  }));
  return grouping.finish();
}

// The item values of joined rows, taken ahead of the pass that writes and
// charges them, a run of rows at a time, in parts on the worker threads.
// Each part evaluates its rows in order and stops at its first failing row;
// all stop once the run holds kRunBytes of values, so that a result the
// budget would stop early is not made whole first. Rows are handed out in
// order, with the error of a row that failed: one pass in order would meet
// the same values and the same first error.
class ValuesAhead {
 public:
  static constexpr std::size_t kRunRows = 16384;
  static constexpr std::size_t kRunBytes = std::size_t{64} << 20;

  ValuesAhead(const std::vector<JoinedRow>& rows, const std::vector<SelectItem>& items,
              const JoinNames& names, bool with_document)
      : rows_(rows), items_(items), names_(names), with_document_(with_document) {}

  // Row k's values (or its error); rows are taken in ascending order.
  Result<std::vector<SqlValue>> take(std::size_t k, util::WorkerPool& workers) {
    if (k >= begin_ + values_.size() || !ready_[k - begin_]) {
      if (failure_ && failure_->row == k) return fail(failure_->error);
      evaluate_run(k, workers);
    }
    if (!ready_[k - begin_]) return fail(failure_->error);  // row k failed
    return std::move(values_[k - begin_]);
  }

 private:
  struct Failure {
    std::size_t row;
    NimbrookError error;
  };

  static std::size_t bytes_of(const SqlValue& value) {
    return sizeof(SqlValue) + (value.is_text() ? value.as_text().size() : 0);
  }

  // Evaluates the run of rows from `first`; part 0 evaluates `first` at least.
  void evaluate_run(std::size_t first, util::WorkerPool& workers) {
    begin_ = first;
    const std::size_t count = std::min(kRunRows, rows_.size() - first);
    values_.assign(count, {});
    ready_.assign(count, 0);
    const std::size_t parts = util::part_count(&workers, count, kRowsPerPart);
    std::vector<std::optional<Failure>> failures(parts);
    std::atomic<std::size_t> bytes{0};
    const Status run = util::visit_in_parts(
        &workers, count, kRowsPerPart, [&](std::size_t j, std::size_t part) -> Status {
          if (j > 0 && bytes.load(std::memory_order_relaxed) >= kRunBytes) {
            return fail(NimbrookError::sql_execution("run full"));  // ends this part
          }
          const JoinedRow& row = rows_[first + j];
          JoinedRowScope scope(names_, row.pk, row.left, row.right, with_document_);
          std::vector<SqlValue> values(items_.size());
          std::size_t made = 0;
          for (std::size_t i = 0; i < items_.size(); ++i) {
            const auto* e = items_[i].get_if<SelectItem::ExprItem>();
            if (e == nullptr) continue;
            Result<SqlValue> value = scope.context().eval(e->expr);
            if (!value) {
              failures[part] = Failure{first + j, std::move(value).error()};
              return fail(failures[part]->error);
            }
            made += bytes_of(*value);
            values[i] = std::move(*value);
          }
          bytes.fetch_add(made, std::memory_order_relaxed);
          values_[j] = std::move(values);
          ready_[j] = 1;
          return {};
        });
    ignore_error(run, "each part keeps its own first failure");
    failure_.reset();
    for (std::optional<Failure>& failure : failures) {
      if (failure) {
        failure_ = std::move(failure);
        break;
      }
    }
  }

  const std::vector<JoinedRow>& rows_;
  const std::vector<SelectItem>& items_;
  const JoinNames& names_;
  const bool with_document_;
  std::size_t begin_ = 0;
  std::vector<std::vector<SqlValue>> values_;  // of rows [begin_, begin_ + size)
  std::vector<std::uint8_t> ready_;
  std::optional<Failure> failure_;  // the first failing row of the run, if any
};

bool items_read_row_alone(const std::vector<SelectItem>& items) {
  return std::ranges::all_of(items, [](const SelectItem& item) {
    const auto* e = item.get_if<SelectItem::ExprItem>();
    return e == nullptr || expr_reads_row_alone(e->expr);
  });
}

}  // namespace

Result<SqlResult> execute_join_select(engine::Database& db, SqlSession& session,
                                      std::string_view left_table, const Statement::Select& select,
                                      ReadTimes times, JoinLimits limits) {
  const JoinSpec& join = *select.join;
  NB_TRY(load_table_schema(db, session, left_table));
  NB_TRY(load_table_schema(db, session, join.right_table));

  // WHERE pk = 'k' alone reads row k of each side and nothing else.
  const std::optional<std::string> pk = extract_pk_eq_literal(select.filter);
  SourceRows left_rows = NB_TRY(fetch_rows_for_table(db, session, left_table, pk, times));
  SourceRows right_rows = NB_TRY(fetch_rows_for_table(db, session, join.right_table, pk, times));
  const std::span<const RowView> left = left_rows.rows();
  const std::span<const RowView> right = right_rows.rows();

  JoinNames names{std::string(left_table), join.right_table, join.right_alias, {}};
  // The side fields every stage reads.
  if (select.filter) names.side_fields.add_qualified(*select.filter);
  for (const SelectItem& item : select.items) {
    if (const auto* e = item.get_if<SelectItem::ExprItem>()) names.side_fields.add_qualified(e->expr);
  }
  if (select.group_by) {
    for (const Expr& e : *select.group_by) names.side_fields.add_qualified(e);
  }
  if (select.having) names.side_fields.add_qualified(*select.having);
  if (select.order_by) {
    for (const OrderItem& item : *select.order_by) names.side_fields.add_qualified(item.expr);
  }
  const std::optional<Expr> no_where;
  const JoinedRows joined(join, left, right, names,
                          is_simple_pk_eq(select.filter) ? no_where : select.filter);

  if (select.group_by) return group_joined(joined, select);
  if (has_aggregate(select.items)) {
    if (is_plain_count_star(select.items)) {
      return SqlResult::Rows{{std::to_string(NB_TRY(joined.count()))}};
    }
    return group_joined(joined, select);
  }
  JoinBudget budget(limits);
  std::vector<JoinedRow> rows = NB_TRY(joined.keep(budget));
  sort_joined(rows, select.order_by, select.limit, names, db.worker_pool());
  if (select.limit && rows.size() > *select.limit) rows.resize(*select.limit);
  return project_joined_rows(rows, select.items, names, budget, &db.worker_pool());
}

Result<SqlResult> project_joined_rows(const std::vector<JoinedRow>& rows,
                                      const std::vector<SelectItem>& items, const JoinNames& names,
                                      JoinBudget& budget, util::WorkerPool* workers) {
  const std::optional<LegacyProjection> legacy = detect_legacy_projection(items);
  if (legacy == LegacyProjection::Doc) {
    return fail(NimbrookError::sql_execution("JOIN does not support SELECT doc projection"));
  }
  SqlResult::Rows out;
  out.rows.reserve(rows.size());
  SideTexts sides;
  // `pk, doc` and a list of `*` alone give the same three members.
  const bool only_stars = std::ranges::all_of(
      items, [](const SelectItem& item) { return item.is<SelectItem::AllColumns>(); });
  if (legacy == LegacyProjection::PkDoc || (only_stars && !items.empty())) {
    constexpr std::string_view kLeft = "{\"left_doc\":", kPk = ",\"pk\":", kRight = ",\"right_doc\":";
    std::string pk;
    for (const JoinedRow& row : rows) {
      pk.clear();
      append_text_json(pk, row.pk);
      const std::string_view left = sides.of(row.left);
      const std::string_view right = sides.of(row.right);
      std::string text;
      text.reserve(kLeft.size() + left.size() + kPk.size() + pk.size() + kRight.size() +
                   right.size() + 1);
      text.append(kLeft).append(left).append(kPk).append(pk).append(kRight).append(right);
      text.push_back('}');
      NB_TRY(budget.charge_result(text));
      out.rows.push_back(std::move(text));
    }
    return out;
  }
  const bool with_document = items_read_document(items);
  // Slot i holds item i's value; `*` items add the pk and both sides.
  const RowLayout layout = RowLayout::for_items(items, {"pk", "left_doc", "right_doc"});
  const std::size_t pk_slot = items.size();
  const std::size_t left_slot = items.size() + 1;
  const std::size_t right_slot = items.size() + 2;
  if (rows.size() < 2 * kRowsPerPart || !items_read_row_alone(items)) workers = nullptr;
  ValuesAhead ahead(rows, items, names, with_document);
  std::vector<SqlValue> values(items.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const JoinedRow& row = rows[k];
    if (workers != nullptr) {
      values = NB_TRY(ahead.take(k, *workers));
    } else {
      JoinedRowScope scope(names, row.pk, row.left, row.right, with_document);
      for (std::size_t i = 0; i < items.size(); ++i) {
        const auto* e = items[i].get_if<SelectItem::ExprItem>();
        if (e != nullptr) values[i] = NB_TRY(scope.context().eval(e->expr));
      }
    }
    std::string text = layout.write([&](std::string& out, std::size_t slot) {
      if (slot == pk_slot) {
        append_text_json(out, row.pk);
      } else if (slot == left_slot) {
        out += sides.of(row.left);
      } else if (slot == right_slot) {
        out += sides.of(row.right);
      } else {
        append_value_json(out, values[slot]);
      }
    });
    NB_TRY(budget.charge_result(text));
    out.rows.push_back(std::move(text));
  }
  return out;
}

}  // namespace nimbrook::sql
