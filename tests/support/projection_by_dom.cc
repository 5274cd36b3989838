#include "support/projection_by_dom.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/eval/sql_json.h"
#include "sql/exec/display_name.h"
#include "sql/exec/select_projection.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace nimbrook::test_support {

using sql::LegacyProjection;
using sql::SelectItem;
using sql::SqlResult;
using sql::SqlValue;
using sql::VisibleRow;

namespace {

// A document as a result row holds it: the JSON writer's text of its DOM;
// for a document the reader refuses only for bounds of its own, which no
// DOM holds, its canonical text by the grammar; for one that is not JSON, a
// JSON string of its text.
std::string document_text(std::string_view doc) {
  if (auto parsed = sql::parse_row_json(doc)) {
    return util::write_json(*parsed, util::JsonLayout::Compact, util::KeyOrder::Sorted);
  }
  std::string out;
  if (util::append_canonical_json(doc, out, util::JsonBounds::Grammar)) return out;
  util::append_json_string(out, util::decode_utf8_lossy(doc));
  return out;
}

// The compact text of `object` with the member "doc" holding `doc_text`.
std::string write_with_doc(util::Json object, const std::string& doc_text) {
  object.erase("doc");
  std::vector<std::pair<std::string, std::string>> members = {{"doc", doc_text}};
  for (const auto& [key, value] : object.items()) {
    members.emplace_back(key, util::write_json(value, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  std::sort(members.begin(), members.end());
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out.push_back(',');
    util::append_json_string(out, key);
    out += ":" + value;
  }
  return out + "}";
}

}  // namespace

Result<SqlResult> project_rows_by_dom(const std::vector<VisibleRow>& rows,
                                      const std::vector<SelectItem>& items) {
  const std::optional<LegacyProjection> legacy = sql::detect_legacy_projection(items);
  SqlResult::Rows out;
  out.rows.reserve(rows.size());
  if (legacy == LegacyProjection::Doc) {
    for (const VisibleRow& row : rows) out.rows.push_back(row.doc);
    return out;
  }
  if (legacy == LegacyProjection::PkDoc) {
    for (const VisibleRow& row : rows) {
      util::Json object = util::Json::object();
      object["pk"] = util::decode_utf8_lossy(row.pk);
      out.rows.push_back(write_with_doc(std::move(object), document_text(row.doc)));
    }
    return out;
  }
  for (const VisibleRow& row : rows) {
    sql::EvalContext ctx(row.pk, row.doc);
    util::Json object = util::Json::object();
    bool doc_of_star = false;  // the member "doc" is the document of a `*`
    for (const SelectItem& item : items) {
      if (item.is<SelectItem::AllColumns>()) {
        object["pk"] = util::decode_utf8_lossy(row.pk);
        object["doc"] = nullptr;
        doc_of_star = true;
        continue;
      }
      const auto& expr_item = *item.get_if<SelectItem::ExprItem>();
      const SqlValue value = NB_TRY(ctx.eval(expr_item.expr));
      const std::string name =
          expr_item.alias ? *expr_item.alias : sql::expr_display_name(expr_item.expr);
      object[name] = sql::value_to_json(value);
      if (name == "doc") doc_of_star = false;
    }
    out.rows.push_back(doc_of_star
                           ? write_with_doc(std::move(object), document_text(row.doc))
                           : util::write_json(object, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  return out;
}

}  // namespace nimbrook::test_support
