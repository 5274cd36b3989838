#include "sql/exec/table_function.h"

#include <cmath>
#include <string>

#include "sql/eval/sql_value.h"
#include "sql/exec/csv.h"
#include "sql/exec/row_import.h"
#include "sql/parser/ascii_case.h"
#include "util/json_record.h"
#include "util/json_writer.h"
#include "util/unicode.h"

namespace nimbrook::sql {

namespace {

// The value read_csv infers for one field.
CsvCell inferred_cell(const CsvField& csv_field) {
  if (csv_field.is_null()) return {};
  const std::string* field = csv_field.text;
  if (const auto integer = parse_decimal_i64(*field)) {
    return CsvCell::of_integer(*integer);
  }
  if (const auto number = parse_sql_number(*field); number && std::isfinite(*number)) {
    return CsvCell::of_float(*number);
  }
  if (equals_ignore_ascii_case(*field, "true") || equals_ignore_ascii_case(*field, "false")) {
    return CsvCell::of_bool(ascii_lower((*field)[0]) == 't');
  }
  return CsvCell::of_text(*field);
}

Result<std::vector<VisibleRow>> read_csv_rows(std::string_view text) {
  CsvReader reader(text);
  CsvRecord record;
  if (!reader.next(record)) {
    NB_TRY(reader.status());
    return fail(NimbrookError::sql_execution("CSV file is empty"));
  }
  const CsvObjectLayout layout(record);
  std::vector<VisibleRow> rows;
  for (std::size_t number = 0; reader.next(record); ++number) {
    if (record.is_blank()) continue;
    VisibleRow row{std::to_string(number), {}};
    layout.write(record, row.doc,
                 [](std::size_t, const CsvField& field) { return inferred_cell(field); });
    rows.push_back(std::move(row));
  }
  NB_TRY(reader.status());
  return rows;
}

std::string compact(const util::Json& value) {
  return util::write_json(value, util::JsonLayout::Compact, util::KeyOrder::Sorted);
}

Result<std::vector<VisibleRow>> read_json_rows(std::string_view text) {
  const util::Json parsed = NB_TRY(util::parse_json(text, util::DuplicateKeys::KeepLast));
  const util::Json::array_t* elements = NB_TRY(util::json_as_array(parsed));
  std::vector<VisibleRow> rows;
  rows.reserve(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    rows.push_back(VisibleRow{std::to_string(i), compact((*elements)[i])});
  }
  return rows;
}

Result<std::vector<VisibleRow>> read_ndjson_rows(std::string_view text) {
  std::vector<VisibleRow> rows;
  NB_TRY(for_each_ndjson_line(text, [&](std::size_t number, std::string_view line) -> Status {
    const util::Json value = NB_TRY(parse_ndjson_line(line, number));
    rows.push_back(VisibleRow{std::to_string(number), compact(value)});
    return {};
  }));
  return rows;
}

}  // namespace

Result<std::vector<VisibleRow>> execute_table_function(std::string_view name,
                                                       const std::vector<Expr>& args) {
  const std::string upper = util::to_upper(name);
  std::string_view function;  // the name in messages
  if (upper == "READ_CSV") {
    function = "read_csv";
  } else if (upper == "READ_JSON") {
    function = "read_json";
  } else if (upper == "READ_NDJSON") {
    function = "read_ndjson";
  } else if (upper == "READ_PARQUET") {
    return fail(parquet_unsupported());
  } else {
    return fail(NimbrookError::sql_execution("unknown table function: " + std::string(name) + "()"));
  }

  const Expr::StringLit* path = args.empty() ? nullptr : args[0].get_if<Expr::StringLit>();
  if (path == nullptr) {
    return fail(NimbrookError::sql_execution(std::string(function) + "() requires a file path as first argument"));
  }
  auto text = read_text_file(path->value);
  if (!text) {
    return fail(NimbrookError::sql_execution("failed to read file '" + path->value + "': " + text.error().detail()));
  }
  if (function == "read_csv") return read_csv_rows(*text);
  if (function == "read_json") return read_json_rows(*text);
  return read_ndjson_rows(*text);
}

}  // namespace nimbrook::sql
