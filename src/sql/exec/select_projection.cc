/*
 * Turns the final rows of a plain SELECT into result rows. detect_legacy_projection picks one of
 * four fixed select-list shapes by looking only at unaliased items. project_rows answers `doc` and
 * `pk, doc` by copying or wrapping the stored bytes, and hands every other list to write_item_rows
 * with a layout from RowLayout::for_items. That layout sorts and deduplicates the member keys
 * once, so each row is written as text without building a JSON tree, and the append writers
 * replace invalid UTF-8 with U+FFFD.
 */
#include "sql/exec/select_projection.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <string>
#include <utility>

#include "sql/eval/sql_json.h"
#include "sql/exec/display_name.h"
#include "sql/parser/ascii_case.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/number_text.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace {

// The expression of an unaliased item, or null for `*` and aliased items.
const Expr* unaliased_expr(const SelectItem& item) {
  // A `*` item is not an ExprItem, so it yields null as well. An aliased item yields null even
  // when the alias repeats the column, so `doc AS doc` never takes a fixed shape.
  const auto* expr_item = item.get_if<SelectItem::ExprItem>();
  if (expr_item == nullptr || expr_item->alias) return nullptr;
  return &expr_item->expr;
}

bool is_column_named(const Expr* expr, std::string_view name) {
  if (expr == nullptr) return false;
  const auto* column = expr->get_if<Expr::Column>();
  return column != nullptr && equals_ignore_ascii_case(column->name, name);
}

// Only a single `*` argument counts: count(x), count() and count(*, x) do not. The name ignores
// ASCII case, so COUNT(*) matches.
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

// The second item is looked at only when the first is an unaliased pk. So `Pk, DOC` gives PkDoc,
// while `doc, pk` or any list of three items gives none.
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

// When the canonical writer refuses the document, its bytes are written as a JSON string instead,
// so even a non-JSON document yields valid JSON.
void append_row_json(std::string& out, std::string_view doc) {
  if (util::append_canonical_json(doc, out, util::JsonBounds::Grammar)) return;
  append_text_json(out, doc);
}

void append_text_json(std::string& out, std::string_view text) {
  if (util::is_valid_utf8(text)) {
    util::append_json_string(out, text);
  } else {
    util::append_json_string(out, util::decode_utf8_lossy(text));
  }
}

void append_value_json(std::string& out, const SqlValue& value) {
  switch (value.kind()) {
    case SqlValue::Kind::Null: out += "null"; return;
    case SqlValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case SqlValue::Kind::Number: util::append_json_float(out, value.as_number()); return;
    case SqlValue::Kind::Text: append_text_json(out, value.as_text()); return;
  }
}

// The stable sort keeps equal keys in the order given, and the loop keeps only the last member of
// each run. For example, (a,0), (b,1), (a,2) sorts to (a,0), (a,2), (b,1) and gives the entries
// "a": with slot 2 and ,"b": with slot 1.
RowLayout::RowLayout(std::vector<std::pair<std::string, std::size_t>> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    std::string prefix = entries_.empty() ? "" : ",";
    util::append_json_string(prefix, members[i].first);
    prefix.push_back(':');
    entries_.push_back(Entry{std::move(prefix), members[i].second});
  }
}

RowLayout RowLayout::for_items(const std::vector<SelectItem>& items,
                               std::initializer_list<std::string_view> star_members) {
  std::vector<std::pair<std::string, std::size_t>> members;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* e = items[i].get_if<SelectItem::ExprItem>();
    if (e != nullptr) {
      members.emplace_back(e->alias ? *e->alias : expr_display_name(e->expr), i);
      continue;
    }
    // Each `*` item starts again at items.size(), so a second `*` repeats pk and doc and the
    // constructor keeps one of each. For items [a, *] the members are (a,0), (pk,2) and (doc,3).
    std::size_t slot = items.size();
    for (std::string_view name : star_members) members.emplace_back(std::string(name), slot++);
  }
  return RowLayout(std::move(members));
}

Result<SqlResult> project_rows(std::span<const RowView> rows, const std::vector<SelectItem>& items,
                               RowForm form, util::WorkerPool* workers) {
  const std::optional<LegacyProjection> legacy = detect_legacy_projection(items);
  assert(legacy != LegacyProjection::CountStar && legacy != LegacyProjection::PkCountStar);
  if (legacy == LegacyProjection::Doc) {
    SqlResult::Rows out;
    out.rows.reserve(rows.size());
    for (const RowView& row : rows) out.rows.emplace_back(row.doc);
    return out;
  }
  SqlResult::Rows out;
  out.rows.reserve(rows.size());
  // `*` alone gives the same two members as `pk, doc`.
  const bool document_rows = legacy == LegacyProjection::PkDoc ||
                             (items.size() == 1 && items[0].is<SelectItem::AllColumns>());
  // In DocumentParts form, documents and pks come back as parallel lists, with no object text
  // built.
  if (document_rows && form == RowForm::DocumentParts) {
    out.pks.emplace();
    out.pks->reserve(rows.size());
    for (const RowView& row : rows) {
      out.rows.emplace_back(row.doc);
      out.pks->emplace_back(row.pk);
    }
    return out;
  }
  if (legacy == LegacyProjection::PkDoc) {
    // The keys are written doc first because "doc" sorts before "pk", which is the order the
    // general layout would give.
    for (const RowView& row : rows) {
      std::string text = "{\"doc\":";
      append_row_json(text, row.doc);
      text += ",\"pk\":";
      append_text_json(text, row.pk);
      text.push_back('}');
      out.rows.push_back(std::move(text));
    }
    return out;
  }

  // Slot i holds item i's value; `*` items add the pk and the document.
  const RowLayout layout = RowLayout::for_items(items, {"pk", "doc"});
  // Every ExprItem is evaluated, and the index of a `*` item is never a slot, so append_other is
  // never reached here. A lone `*` in Text form also ends up here and yields the same
  // {"doc":...,"pk":...} text as the PkDoc branch.
  NB_TRY(write_item_rows(
      rows, rows.size(), [](std::size_t k) { return k; }, items, [](std::size_t) { return true; },
      layout, [](std::string&, std::size_t, std::size_t) {}, workers, out.rows));
  return out;
}

}  // namespace nimbrook::sql
