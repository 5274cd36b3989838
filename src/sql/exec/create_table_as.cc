#include "sql/exec/create_table_as.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/exec/catalog.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/row_import.h"
#include "sql/parser/ascii_case.h"
#include "util/json_reader.h"
#include "util/json_scan.h"

namespace nimbrook::sql {

namespace {

// Calls `member(key, value_text)` for each member of `row` when it is a JSON
// object, in order (a repeated key again: the last counts). Rows are read by
// the JSON grammar, so that one holding a document the reader refuses only
// for bounds of its own (util/json_scan.h) is an object like any other;
// keys are decoded with U+FFFD for a lone surrogate, as names must be text.
// False when the row is not a JSON object.
template <class Member>
bool for_each_row_member(std::string_view row, Member&& member) {
  bool is_object = false;
  const bool is_json = util::scan_object_members(
      row, is_object,
      [&member](const util::JsonStringToken& key, std::string_view value) {
        member(util::decode_json_string(key), value);
      },
      util::JsonBounds::Grammar);
  return is_json && is_object;
}

// The column type of a member's value text: a boolean, a number, or text.
std::string column_type_of(std::string_view value) {
  const char first = value.front();
  if (first == 't' || first == 'f') return "BOOLEAN";
  if (first == '-' || (first >= '0' && first <= '9')) return "REAL";
  return "TEXT";
}

// The table record derived from the first result row (none: no rows).
TableSchemaMetadata derive_schema(const std::string* first_row) {
  TableSchemaMetadata schema{"pk", "json", {}, default_schema_mode()};
  std::map<std::string, std::string> types;  // column -> type; in byte order
  const bool is_object =
      first_row != nullptr &&
      for_each_row_member(*first_row, [&types](std::string key, std::string_view value) {
        types[std::move(key)] = column_type_of(value);
      });
  if (!is_object) {
    schema.columns = {{"pk", "TEXT"}, {"doc", "JSON"}};
    return schema;
  }
  for (auto& [name, type] : types) schema.columns.push_back({name, std::move(type)});
  if (schema.columns.empty()) return schema;
  const auto named_pk = std::find_if(
      schema.columns.begin(), schema.columns.end(), [](const TableColumnMetadata& column) {
        return equals_ignore_ascii_case(column.name, "pk") ||
               equals_ignore_ascii_case(column.name, "id");
      });
  if (named_pk != schema.columns.end()) {
    schema.pk = named_pk->name;
  } else {
    schema.pk = schema.columns.front().name;
    schema.columns.front().type += " (pk)";
  }
  return schema;
}

// The pk a member's value text gives: a string its text, a number as a
// typed INSERT renders it; none for anything else. Two values that differ
// never share a pk here, where the reader's bounds would merge them: a lone
// surrogate stays its escape (as U+FFFD, "\ud800" and "\udc00" would be one
// pk; kept in its three-byte form, it would make a pk that is not UTF-8,
// which no scan of the table takes), and a number beyond a double's range,
// an infinity whatever its digits, keeps its text.
std::optional<std::string> pk_of_value(std::string_view value) {
  util::JsonScanner scan(value, util::JsonBounds::Grammar);
  const char first = scan.peek();
  if (first == '"') {
    util::JsonStringToken token;
    scan.string(token);
    return util::decode_json_string(token, util::LoneSurrogates::Escape);
  }
  if (first != '-' && (first < '0' || first > '9')) return std::nullopt;
  util::JsonNumberToken number;
  scan.number(number);
  switch (number.kind) {
    case util::JsonNumberToken::Kind::Unsigned: return pk_text_of_json(number.u);
    case util::JsonNumberToken::Kind::Signed: return pk_text_of_json(number.i);
    case util::JsonNumberToken::Kind::Float:
      if (!std::isfinite(number.f)) return std::string(number.text);
      return pk_text_of_json(number.f);
  }
  return std::nullopt;
}

// The pk of result row `index`: its pk-column entry when that is a string
// or a number, else "row_<index>".
std::string created_row_pk(const std::string& row, const std::string& pk_column, std::size_t index) {
  std::optional<std::string_view> entry;
  const bool is_object = for_each_row_member(row, [&](const std::string& key, std::string_view value) {
    if (key == pk_column) entry = value;
  });
  if (is_object && entry) {
    if (auto pk = pk_of_value(*entry)) return std::move(*pk);
  }
  return "row_" + std::to_string(index);
}

}  // namespace

Result<SqlResult> execute_create_table_as(engine::Database& db, SqlSession& session,
                                          const Statement::CreateTableAs& create,
                                          const RunStatement& run) {
  NB_TRY(validate_identifier_kind("table", create.table));
  if (NB_TRY(read_live_key(db, session, table_meta_key(create.table)))) {
    return fail(NimbrookError::sql_execution("table " + create.table + " already exists"));
  }
  SqlResult result = NB_TRY(run(*create.query));
  auto* rows = std::get_if<SqlResult::Rows>(&result.node);
  if (rows == nullptr) return fail(NimbrookError::sql_execution("CREATE TABLE AS requires a SELECT statement"));

  const TableSchemaMetadata schema =
      derive_schema(rows->rows.empty() ? nullptr : &rows->rows.front());
  std::string record = NB_TRY(encode_schema_metadata(schema));
  NB_TRY(write_put(db, session, table_meta_key(create.table), std::move(record)));

  // The pk is not checked: an empty one is written like any other.
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    const std::string pk = created_row_pk(rows->rows[i], schema.pk, i);
    NB_TRY(write_put(db, session, row_key(create.table, pk), std::move(rows->rows[i])));
  }
  const std::uint64_t n = rows->rows.size();
  return SqlResult::Affected{
      std::nullopt, "created table " + create.table + " with " + std::to_string(n) + " row(s)", n};
}

}  // namespace nimbrook::sql
