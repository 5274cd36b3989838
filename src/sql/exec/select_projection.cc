#include "sql/exec/select_projection.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <string>
#include <utility>

#include "sql/eval/sql_json.h"
#include "sql/exec/display_name.h"
#include "sql/exec/object_members.h"
#include "sql/parser/ascii_case.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/number_text.h"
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

namespace {

// Appends the JSON text of decode_row_json(doc) as the writer gives it
// (compact, keys sorted), without a DOM whenever the scanner can vouch for
// the document.
void append_row_json(std::string& out, std::string_view doc) {
  if (util::append_canonical_json(doc, out)) return;
  util::JsonWriter w;
  w.value(decode_row_json(doc), util::KeyOrder::Sorted);
  out += w.text();
}

void append_text_json(std::string& out, std::string_view text) {
  if (util::is_valid_utf8(text)) {
    util::append_json_string(out, text);
  } else {
    util::append_json_string(out, util::decode_utf8_lossy(text));
  }
}

// Appends the JSON text of value_to_json(value).
void append_value_json(std::string& out, const SqlValue& value) {
  switch (value.kind()) {
    case SqlValue::Kind::Null: out += "null"; return;
    case SqlValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case SqlValue::Kind::Number: util::append_json_float(out, value.as_number()); return;
    case SqlValue::Kind::Text: append_text_json(out, value.as_text()); return;
  }
}

// Writes the members (key, value JSON text) as one compact object, keys in
// ascending byte order; of a repeated key the last member counts.
std::string write_members(std::vector<MemberText>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const MemberText& a, const MemberText& b) { return a.first < b.first; });
  auto kept = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (std::next(it) != members.end() && std::next(it)->first == it->first) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  members.erase(kept, members.end());
  return write_member_texts(members);
}

}  // namespace

Result<SqlResult> project_rows(std::vector<VisibleRow> rows, const std::vector<SelectItem>& items) {
  const std::optional<LegacyProjection> legacy = detect_legacy_projection(items);
  assert(legacy != LegacyProjection::CountStar && legacy != LegacyProjection::PkCountStar);
  if (legacy == LegacyProjection::Doc) {
    SqlResult::Rows out;
    out.rows.reserve(rows.size());
    for (VisibleRow& row : rows) out.rows.push_back(std::move(row.doc));
    return out;
  }
  SqlResult::Rows out;
  out.rows.reserve(rows.size());
  if (legacy == LegacyProjection::PkDoc) {
    for (const VisibleRow& row : rows) {
      std::string text = "{\"doc\":";
      append_row_json(text, row.doc);
      text += ",\"pk\":";
      append_text_json(text, row.pk);
      text.push_back('}');
      out.rows.push_back(std::move(text));
    }
    return out;
  }

  // The output names do not depend on the row.
  std::vector<std::string> names;
  FieldPlan plan;
  for (const SelectItem& item : items) {
    const auto* expr_item = item.get_if<SelectItem::ExprItem>();
    if (expr_item == nullptr) {
      names.emplace_back();
      continue;
    }
    names.push_back(expr_item->alias ? *expr_item->alias : expr_display_name(expr_item->expr));
    plan.add(expr_item->expr);
  }
  std::vector<MemberText> members;
  for (const VisibleRow& row : rows) {
    EvalContext ctx(row.pk, row.doc, plan.empty() ? nullptr : &plan);
    members.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto* expr_item = items[i].get_if<SelectItem::ExprItem>();
      if (expr_item == nullptr) {
        members.push_back({"pk", {}});
        append_text_json(members.back().second, row.pk);
        members.push_back({"doc", {}});
        append_row_json(members.back().second, row.doc);
        continue;
      }
      const SqlValue value = NB_TRY(ctx.eval(expr_item->expr));
      members.push_back({names[i], {}});
      append_value_json(members.back().second, value);
    }
    out.rows.push_back(write_members(members));
  }
  return out;
}

}  // namespace nimbrook::sql
