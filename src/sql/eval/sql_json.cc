/*
 * Converts between util::Json documents and SqlValue. parse_row_json reads row texts,
 * json_value_to_sql and sql_value_to_json map single values in each direction, and
 * append_sql_value_json writes the JSON text of a value straight into a buffer. json_path_value
 * walks object members to one value and converts it with json_value_to_sql.
 */
#include "sql/eval/sql_json.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "util/json_writer.h"
#include "util/number_text.h"

namespace nimbrook::sql {

Result<util::Json> parse_row_json(std::string_view text) {
  return util::parse_json(text, util::DuplicateKeys::KeepLast, kMaxRowJsonDepth);
}

SqlValue json_value_to_sql(const util::Json& value) {
  using VT = util::Json::value_t;
  switch (value.type()) {
    case VT::null:
      return SqlValue::null();
    case VT::boolean:
      return SqlValue::boolean(value.get<bool>());
    case VT::number_unsigned:
      // Integers above 2^53 lose precision in the double, for example 2^53 + 1 becomes 2^53.
      return SqlValue::number(static_cast<double>(value.get<std::uint64_t>()));
    case VT::number_integer:
      return SqlValue::number(static_cast<double>(value.get<std::int64_t>()));
    case VT::number_float:
      return SqlValue::number(value.get<double>());
    case VT::string:
      return SqlValue::text(value.get<std::string>());
    case VT::array:
    case VT::object:
      // Sorted keys give two objects with the same members the same text whatever their member
      // order in the input.
      return SqlValue::text(
          util::write_json(value, util::JsonLayout::Compact, util::KeyOrder::Sorted));
    case VT::binary:
    case VT::discarded:
      break;  // the reader never produces these
  }
  return SqlValue::null();
}

util::Json sql_value_to_json(const SqlValue& value) {
  switch (value.kind()) {
    case SqlValue::Kind::Null:
      return util::Json(nullptr);
    case SqlValue::Kind::Bool:
      return util::Json(value.as_bool());
    case SqlValue::Kind::Number:
      // JSON has no NaN or infinity, so these become null.
      if (!std::isfinite(value.as_number())) return util::Json(nullptr);
      return util::Json(value.as_number());
    case SqlValue::Kind::Text:
      return util::Json(value.as_text());
  }
  return util::Json(nullptr);
}

void append_sql_value_json(std::string& out, const SqlValue& value) {
  switch (value.kind()) {
    case SqlValue::Kind::Null: out += "null"; return;
    case SqlValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    // A non-finite number is written null, as sql_value_to_json makes it.
    case SqlValue::Kind::Number: util::append_json_float(out, value.as_number()); return;
    case SqlValue::Kind::Text: util::append_json_string(out, value.as_text()); return;
  }
  out += "null";
}

SqlValue json_path_value(const util::Json& root, const std::vector<std::string>& path) {
  const util::Json* at = &root;
  for (const std::string& step : path) {
    // A scalar or array met before the path ends gives Null, as does an object without the key.
    if (!at->is_object()) return SqlValue::null();  // arrays are never indexed
    auto it = at->find(step);
    if (it == at->end()) return SqlValue::null();
    // at points into root's own members, so no value is copied during the walk and root must
    // outlive it.
    at = &*it;
  }
  return json_value_to_sql(*at);
}

}  // namespace nimbrook::sql
