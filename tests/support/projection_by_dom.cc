#include "support/projection_by_dom.h"

#include <optional>
#include <string>

#include "sql/exec/display_name.h"
#include "sql/exec/select_projection.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace nimbrook::test_support {

using sql::LegacyProjection;
using sql::SelectItem;
using sql::SqlResult;
using sql::SqlValue;
using sql::VisibleRow;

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
      util::JsonWriter w;
      w.begin_object().key("doc").value(sql::decode_row_json(row.doc), util::KeyOrder::Sorted);
      w.key("pk").string(util::decode_utf8_lossy(row.pk)).end_object();
      out.rows.push_back(w.take());
    }
    return out;
  }
  for (const VisibleRow& row : rows) {
    sql::EvalContext ctx(row.pk, row.doc);
    util::Json object = util::Json::object();
    for (const SelectItem& item : items) {
      if (item.is<SelectItem::AllColumns>()) {
        object["pk"] = util::decode_utf8_lossy(row.pk);
        object["doc"] = sql::decode_row_json(row.doc);
        continue;
      }
      const auto& expr_item = *item.get_if<SelectItem::ExprItem>();
      const SqlValue value = NB_TRY(ctx.eval(expr_item.expr));
      const std::string name =
          expr_item.alias ? *expr_item.alias : sql::expr_display_name(expr_item.expr);
      object[name] = sql::value_to_json(value);
    }
    out.rows.push_back(util::write_json(object, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  return out;
}

}  // namespace nimbrook::test_support
