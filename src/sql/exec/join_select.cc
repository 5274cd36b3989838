#include "sql/exec/join_select.h"

#include <algorithm>
#include <string>
#include <utility>

#include "sql/eval/ordering.h"
#include "sql/exec/display_name.h"
#include "sql/exec/grouped_select.h"
#include "sql/exec/join_strategies.h"
#include "sql/exec/order_keys.h"
#include "sql/exec/select_projection.h"
#include "sql/parser/expr_classify.h"
#include "util/json_writer.h"
#include "util/utf8.h"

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

// A side's document as it appears in results: its JSON, null when missing.
util::Json side_json(const VisibleRow* row) {
  return row != nullptr ? decode_row_json(row->doc) : util::Json(nullptr);
}

Result<std::vector<JoinedRow>> pair_rows(const JoinSpec& join, const std::vector<VisibleRow>& left,
                                         const std::vector<VisibleRow>& right,
                                         const JoinNames& names) {
  const bool on_pk = is_pk_eq_join(join.on_clause, names.left, names.right);
  switch (join.join_type) {
    case JoinType::Inner:
      if (on_pk) return hash_join_on_pk(left, right);
      return nested_loop_join(left, right, join.on_clause, names, false, false);
    case JoinType::Left:
      if (on_pk) return left_hash_join_on_pk(left, right);
      return nested_loop_join(left, right, join.on_clause, names, true, false);
    case JoinType::Right:
      if (on_pk) return right_hash_join_on_pk(left, right);
      return nested_loop_join(left, right, join.on_clause, names, false, true);
    case JoinType::Cross:
      return cross_join(left, right);
  }
  return std::vector<JoinedRow>{};
}

Result<std::vector<JoinedRow>> filter_joined(std::vector<JoinedRow> rows, const Expr& where,
                                             const JoinNames& names) {
  const bool with_document = expr_reads_document(where);
  std::vector<JoinedRow> kept;
  for (JoinedRow& row : rows) {
    JoinedRowScope scope(names, row.pk, row.left, row.right, with_document);
    const SqlValue value = NB_TRY(scope.context().eval(where));
    if (is_truthy(value)) kept.push_back(std::move(row));
  }
  return kept;
}

// ORDER BY (errors as NULL), then the joined pk's bytes; without ORDER BY
// the pk alone.
void sort_joined(std::vector<JoinedRow>& rows,
                 const std::optional<std::vector<OrderItem>>& order_by, const JoinNames& names) {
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
  for (std::size_t i = 0; i < rows.size(); ++i) {
    JoinedRowScope scope(names, rows[i].pk, rows[i].left, rows[i].right, with_document);
    keys.fill(i, scope.context());
  }
  apply_order(rows, keys.sorted_order(by_pk));
}

Result<SqlResult> group_joined(const std::vector<JoinedRow>& rows, const Statement::Select& select,
                               const JoinNames& names) {
  const GroupClauses clauses{select.items, select.group_by, select.having, select.order_by,
                             select.limit};
  const bool with_document =
      items_read_document(select.items) || has_star(select.items) ||
      (select.group_by && any_reads_document(*select.group_by)) ||
      (select.having && expr_reads_document(*select.having));
  Grouping grouping(clauses);
  for (const JoinedRow& row : rows) {
    JoinedRowScope scope(names, row.pk, row.left, row.right, with_document);
    NB_TRY(grouping.add_row(row.pk, scope.context()));
  }
  return grouping.finish();
}

}  // namespace

Result<SqlResult> execute_join_select(engine::Database& db, SqlSession& session,
                                      std::string_view left_table, const Statement::Select& select,
                                      ReadTimes times) {
  const JoinSpec& join = *select.join;
  NB_TRY(load_table_schema(db, session, left_table));
  NB_TRY(load_table_schema(db, session, join.right_table));

  // WHERE pk = 'k' alone reads row k of each side and nothing else.
  const std::optional<std::string> pk = extract_pk_eq_literal(select.filter);
  const std::vector<VisibleRow> left = NB_TRY(fetch_rows_for_table(db, session, left_table, pk, times));
  const std::vector<VisibleRow> right =
      NB_TRY(fetch_rows_for_table(db, session, join.right_table, pk, times));

  const JoinNames names{std::string(left_table), join.right_table, join.right_alias};
  std::vector<JoinedRow> rows = NB_TRY(pair_rows(join, left, right, names));
  if (select.filter && !is_simple_pk_eq(select.filter)) {
    rows = NB_TRY(filter_joined(std::move(rows), *select.filter, names));
  }

  if (select.group_by) return group_joined(rows, select, names);
  if (has_aggregate(select.items)) {
    if (is_plain_count_star(select.items)) return SqlResult::Rows{{std::to_string(rows.size())}};
    return group_joined(rows, select, names);
  }
  sort_joined(rows, select.order_by, names);
  if (select.limit && rows.size() > *select.limit) rows.resize(*select.limit);
  return project_joined_rows(rows, select.items, names);
}

Result<SqlResult> project_joined_rows(const std::vector<JoinedRow>& rows,
                                      const std::vector<SelectItem>& items,
                                      const JoinNames& names) {
  const std::optional<LegacyProjection> legacy = detect_legacy_projection(items);
  if (legacy == LegacyProjection::Doc) {
    return fail(NimbrookError::sql_execution("JOIN does not support SELECT doc projection"));
  }
  SqlResult::Rows out;
  out.rows.reserve(rows.size());
  if (legacy == LegacyProjection::PkDoc) {
    for (const JoinedRow& row : rows) {
      util::JsonWriter w;
      w.begin_object().key("left_doc").value(side_json(row.left), util::KeyOrder::Sorted);
      w.key("pk").string(util::decode_utf8_lossy(row.pk));
      w.key("right_doc").value(side_json(row.right), util::KeyOrder::Sorted).end_object();
      out.rows.push_back(w.take());
    }
    return out;
  }
  const bool with_document = items_read_document(items);
  for (const JoinedRow& row : rows) {
    JoinedRowScope scope(names, row.pk, row.left, row.right, with_document);
    util::Json object = util::Json::object();
    for (const SelectItem& item : items) {
      const auto* e = item.get_if<SelectItem::ExprItem>();
      if (e == nullptr) {
        object["pk"] = util::decode_utf8_lossy(row.pk);
        object["left_doc"] = side_json(row.left);
        object["right_doc"] = side_json(row.right);
        continue;
      }
      const SqlValue value = NB_TRY(scope.context().eval(e->expr));
      object[e->alias ? *e->alias : expr_display_name(e->expr)] = value_to_json(value);
    }
    out.rows.push_back(util::write_json(object, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  return out;
}

}  // namespace nimbrook::sql
