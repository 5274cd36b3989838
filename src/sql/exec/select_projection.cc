#include "sql/exec/select_projection.h"

#include <cassert>
#include <string>
#include <utility>

#include "sql/eval/sql_json.h"
#include "sql/exec/display_name.h"
#include "sql/parser/ascii_case.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace {

// The expression of an unaliased item, or null for `*` and aliased items.
const Expr* unaliased_expr(const SelectItem& item) {
  const auto* expr_item = item.get_if<SelectItem::ExprItem>();
  if (expr_item == nullptr || expr_item->alias) return nullptr;
  return &expr_item->expr;
}

bool is_column_named(const Expr* expr, std::string_view name) {
  if (expr == nullptr) return false;
  const auto* column = expr->get_if<Expr::Column>();
  return column != nullptr && equals_ignore_ascii_case(column->name, name);
}

bool is_count_star(const Expr* expr) {
  if (expr == nullptr) return false;
  const auto* call = expr->get_if<Expr::Function>();
  return call != nullptr && equals_ignore_ascii_case(call->name, "count") &&
         call->args.size() == 1 && call->args[0].is<Expr::Star>();
}

}  // namespace

util::Json value_to_json(const SqlValue& value) {
  if (value.is_text() && !util::is_valid_utf8(value.as_text())) {
    return util::Json(util::decode_utf8_lossy(value.as_text()));
  }
  return sql_value_to_json(value);
}

std::optional<LegacyProjection> detect_legacy_projection(const std::vector<SelectItem>& items) {
  if (items.size() == 1) {
    const Expr* only = unaliased_expr(items[0]);
    if (is_column_named(only, "doc")) return LegacyProjection::Doc;
    if (is_count_star(only)) return LegacyProjection::CountStar;
    return std::nullopt;
  }
  if (items.size() == 2 && is_column_named(unaliased_expr(items[0]), "pk")) {
    const Expr* second = unaliased_expr(items[1]);
    if (is_column_named(second, "doc")) return LegacyProjection::PkDoc;
    if (is_count_star(second)) return LegacyProjection::PkCountStar;
  }
  return std::nullopt;
}

bool is_plain_count_star(const std::vector<SelectItem>& items) {
  return detect_legacy_projection(items) == LegacyProjection::CountStar;
}

util::Json decode_row_json(std::string_view doc) {
  auto parsed = parse_row_json(doc);
  if (parsed) return std::move(*parsed);
  return util::Json(util::decode_utf8_lossy(doc));
}

Result<SqlResult> project_rows(const std::vector<VisibleRow>& rows,
                               const std::vector<SelectItem>& items) {
  const std::optional<LegacyProjection> legacy = detect_legacy_projection(items);
  assert(legacy != LegacyProjection::CountStar && legacy != LegacyProjection::PkCountStar);
  SqlResult::Rows out;
  out.rows.reserve(rows.size());

  if (legacy == LegacyProjection::Doc) {
    for (const VisibleRow& row : rows) out.rows.push_back(row.doc);
    return out;
  }
  if (legacy == LegacyProjection::PkDoc) {
    for (const VisibleRow& row : rows) {
      util::JsonWriter w;
      w.begin_object().key("doc").value(decode_row_json(row.doc), util::KeyOrder::Sorted);
      w.key("pk").string(util::decode_utf8_lossy(row.pk)).end_object();
      out.rows.push_back(w.take());
    }
    return out;
  }

  for (const VisibleRow& row : rows) {
    // One context per row: the document is parsed at most once, and only
    // when an item reads a field of it.
    EvalContext ctx(row.pk, row.doc);
    util::Json object = util::Json::object();
    for (const SelectItem& item : items) {
      if (item.is<SelectItem::AllColumns>()) {
        object["pk"] = util::decode_utf8_lossy(row.pk);
        object["doc"] = decode_row_json(row.doc);
        continue;
      }
      const auto& expr_item = *item.get_if<SelectItem::ExprItem>();
      const SqlValue value = NB_TRY(ctx.eval(expr_item.expr));
      const std::string name =
          expr_item.alias ? *expr_item.alias : expr_display_name(expr_item.expr);
      object[name] = value_to_json(value);
    }
    out.rows.push_back(util::write_json(object, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  return out;
}

}  // namespace nimbrook::sql
