/*
 * Runs grouped SELECTs in two steps: rows go one at a time to Grouping::add_row, which keys them
 * by their GROUP BY values and folds them into a GroupState built from the shared AggregatePlan;
 * finish then turns each group into one output object. groups_ and keys_ hold groups in first-seen
 * order and index_ maps key text to that position, so finish sorts indices rather than states.
 * HAVING, gap filling, ORDER BY and LIMIT then run on the objects in that order.
 * execute_grouped_select builds one FieldPlan of every field the clauses name and feeds each row
 * through in order.
 */
#include "sql/exec/grouped_select.h"

#include <utility>

#include "sql/eval/ordering.h"
#include "sql/eval/stable_sort.h"
#include "sql/exec/gapfill.h"
#include "sql/exec/order_keys.h"
#include "sql/exec/select_projection.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace {

// Key of the only group without GROUP BY, made by add_row or, when there are no rows, by finish.
constexpr std::string_view kSingleGroupKey = "__all__";

// The output object of one group.
Result<util::Json> output_object(const GroupState& group, const std::vector<SelectItem>& items,
                                 bool pk_count_star) {
  util::Json object = util::Json::object();
  // The pk, count(*) form answers exactly these two members and reads no item.
  if (pk_count_star) {
    object["count"] = group.row_count();  // an integer, unlike every other aggregate
    object["pk"] = util::decode_utf8_lossy(group.first_pk());
    return object;
  }
  for (const SelectItem& item : items) {
    if (item.is<SelectItem::AllColumns>()) {
      // A first document that failed to read fails the statement rather than adding no fields.
      if (const std::optional<NimbrookError>& error = group.first_document_error()) return fail(*error);
      if (const std::optional<util::Json>& document = group.first_document()) {
        // Later items under the same name replace these fields.
        for (const auto& [key, value] : document->items()) object[key] = value;
      }
      continue;
    }
    const auto& e = *item.get_if<SelectItem::ExprItem>();
    const SqlValue value = NB_TRY(eval_aggregate_expr(e.expr, group));
    object[e.alias ? *e.alias : aggregate_display_name(e.expr)] = value_to_json(value);
  }
  return object;
}

}  // namespace

Grouping::Grouping(const GroupClauses& clauses)
    : clauses_(clauses),
      pk_count_star_(detect_legacy_projection(clauses.items) == LegacyProjection::PkCountStar) {
  // The plan records what each group tracks: the first document for `*`, each item expression and
  // HAVING; the pk, count(*) form needs only HAVING.
  if (!pk_count_star_) {
    for (const SelectItem& item : clauses.items) {
      if (item.is<SelectItem::AllColumns>()) {
        plan_.copy_first_document();
      } else {
        plan_.add(item.get_if<SelectItem::ExprItem>()->expr);
      }
    }
  }
  if (clauses.having) plan_.add(*clauses.having);
}

Status Grouping::add_row(std::string_view pk, EvalContext& ctx) {
  std::string key;
  if (clauses_.group_by) {
    for (std::size_t i = 0; i < clauses_.group_by->size(); ++i) {
      const SqlValue value = NB_TRY(ctx.eval((*clauses_.group_by)[i]));
      // The zero byte keeps value boundaries apart, e.g. ("ab","c") gives "ab\0c" and ("a","bc")
      // gives "a\0bc".
      if (i > 0) key.push_back('\0');
      key += value.to_sort_string();
    }
  } else {
    key = kSingleGroupKey;
  }
  // A new key takes the next index; keys_ keeps a copy for sorting and groups_ grows in step, so
  // index i names both.
  const auto [at, inserted] = index_.try_emplace(std::move(key), groups_.size());
  if (inserted) {
    keys_.push_back(at->first);
    groups_.emplace_back(plan_);
  }
  groups_[at->second].add_row(pk, ctx);
  return {};
}

Result<SqlResult> Grouping::finish() {
  // Aggregates over no rows still answer one row, unless GROUP BY asked
  // for groups.
  if (groups_.empty() && !clauses_.group_by) {
    keys_.emplace_back(kSingleGroupKey);
    groups_.emplace_back(plan_);
  }
  // Keys are distinct, so this is plain byte order of the keys.
  const std::vector<std::size_t> key_order = stable_sort_order(
      groups_.size(), [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });

  std::vector<GroupOutputRow> rows;
  rows.reserve(groups_.size());
  for (std::size_t g : key_order) {
    // rows[i] is made from groups_[key_order[i]]; HAVING below depends on that alignment.
    util::Json object = NB_TRY(output_object(groups_[g], clauses_.items, pk_count_star_));
    rows.push_back(GroupOutputRow{groups_[g].first_pk(), std::move(object)});
  }

  // HAVING reads the group's rows, not its output object.
  if (clauses_.having) {
    std::vector<GroupOutputRow> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // HAVING must run before gap filling, which adds and reorders rows and would break the
      // mapping through key_order.
      const SqlValue keep = NB_TRY(eval_aggregate_expr(*clauses_.having, groups_[key_order[i]]));
      if (is_truthy(keep)) kept.push_back(std::move(rows[i]));
    }
    rows = std::move(kept);
  }

  if (clauses_.group_by) {
    if (const std::optional<std::uint64_t> interval = gapfill_interval(*clauses_.group_by)) {
      rows = NB_TRY(apply_gapfill(std::move(rows), *interval, clauses_.items));
    }
  }

  SqlResult::Rows out;
  out.rows.reserve(rows.size());
  for (const GroupOutputRow& row : rows) {
    // Compact JSON with sorted keys; ORDER BY reads these texts, which is how it sees output keys
    // and aliases.
    out.rows.push_back(util::write_json(row.object, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  if (clauses_.order_by) {
    OrderKeys keys(*clauses_.order_by, out.rows.size());
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
      // Each row's context is its group's first pk (empty for generated rows) and its output text.
      EvalContext ctx(rows[i].pk, out.rows[i]);
      keys.fill(i, ctx);
    }
    apply_order(out.rows, keys.first_in_order(clauses_.limit));
  }
  // A LIMIT of 0 empties the result; a LIMIT above the row count leaves it whole.
  if (clauses_.limit && out.rows.size() >= *clauses_.limit) out.rows.resize(*clauses_.limit);
  return out;
}

Result<SqlResult> execute_grouped_select(std::span<const RowView> rows,
                                         const GroupClauses& clauses) {
  FieldPlan plan;
  for (const SelectItem& item : clauses.items) {
    if (const auto* e = item.get_if<SelectItem::ExprItem>()) plan.add(e->expr);
  }
  if (clauses.group_by) {
    for (const Expr& e : *clauses.group_by) plan.add(e);
  }
  if (clauses.having) plan.add(*clauses.having);
  Grouping grouping(clauses);
  for (const RowView& row : rows) {
    // Without any named field no plan is passed.
    EvalContext ctx(row.pk, row.doc, plan.empty() ? nullptr : &plan);
    NB_TRY(grouping.add_row(row.pk, ctx));
  }
  return grouping.finish();
}

}  // namespace nimbrook::sql
