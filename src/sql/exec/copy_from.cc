// COPY table FROM path: the rows of a CSV, JSON or NDJSON file written into
// a table, in file order, each through write_put.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "sql/eval/sql_value.h"
#include "sql/exec/copy.h"
#include "sql/exec/csv.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/row_import.h"
#include "sql/parser/ascii_case.h"
#include "util/json_record.h"
#include "util/unicode.h"

namespace nimbrook::sql {

namespace {

// Where imported rows go: writes them and keeps the count and the last
// commit timestamp.
class RowSink {
 public:
  RowSink(engine::Database& db, SqlSession& session, const std::string& table)
      : db_(db), session_(session), table_(table) {}

  // REQUIRES: the pk passed validate_pk.
  [[nodiscard]] Status put(std::string_view pk, std::string doc) {
    const auto ts = NB_TRY(write_put(db_, session_, row_key(table_, pk), std::move(doc)));
    if (ts) last_ts_ = ts;
    ++count_;
    return {};
  }

  std::uint64_t count() const { return count_; }
  std::optional<std::uint64_t> last_ts() const { return last_ts_; }

 private:
  engine::Database& db_;
  SqlSession& session_;
  const std::string& table_;
  std::uint64_t count_ = 0;
  std::optional<std::uint64_t> last_ts_;
};

// Legacy layout: the first field is the pk, the second the document (both
// trimmed), the header plays no part.
Status import_legacy_csv(std::string_view text, RowSink& sink) {
  CsvReader reader(text);
  CsvRecord record;
  if (!reader.next(record)) return reader.status();  // the header
  while (reader.next(record)) {
    if (record.is_blank()) continue;
    const std::string_view pk = util::trim_white_space(record[0]);
    if (pk.empty()) continue;
    const std::string_view doc = record.size() == 1 ? "{}" : util::trim_white_space(record[1]);
    NB_TRY(validate_pk(pk));
    NB_TRY(validate_json_bytes(doc));
    NB_TRY(sink.put(pk, std::string(doc)));
  }
  return reader.status();
}

// How a typed CSV field becomes a value, by the declared type of its column.
enum class FieldType { Text, Integer, Real, Boolean };

FieldType field_type_of(std::string_view declared) {
  const std::string upper = util::to_upper(declared);
  if (upper == "INT" || upper == "INTEGER" || upper == "BIGINT") return FieldType::Integer;
  if (upper == "REAL" || upper == "FLOAT" || upper == "DOUBLE") return FieldType::Real;
  if (upper == "BOOL" || upper == "BOOLEAN") return FieldType::Boolean;
  return FieldType::Text;
}

// The cell of a field under its column's type; a field that does not parse
// stays text. An INTEGER field holding a whole float (42.0, as COPY TO
// writes the numbers of typed INSERTs) is that number, written as it came.
CsvCell typed_cell(FieldType type, const CsvField& csv_field) {
  if (csv_field.is_null()) return {};
  const std::string* field = csv_field.text;
  CsvCell cell = CsvCell::of_text(*field);
  switch (type) {
    case FieldType::Text: break;
    case FieldType::Integer:
      if (const auto integer = parse_decimal_i64(*field)) {
        cell = CsvCell::of_integer(*integer);
      } else if (const auto number = parse_sql_number(*field);
                 number && std::isfinite(*number) && std::trunc(*number) == *number) {
        cell = CsvCell::of_float(*number);
      }
      break;
    case FieldType::Real:
      if (const auto number = parse_sql_number(*field); number && std::isfinite(*number)) {
        cell = CsvCell::of_float(*number);
      }
      break;
    case FieldType::Boolean: {
      const bool truth = *field == "1" || equals_ignore_ascii_case(*field, "yes") ||
                         equals_ignore_ascii_case(*field, "true");
      cell = CsvCell::of_bool(truth);
      break;
    }
  }
  return cell;
}

// Typed layout: one object per record, keyed by the header; the pk is the
// pk column's value, or "row_<n>" (n = rows written so far) without one.
Status import_typed_csv(std::string_view text, const TableSchemaMetadata& schema,
                        RowSink& sink) {
  CsvReader reader(text);
  CsvRecord record;
  if (!reader.next(record)) return reader.status();  // an empty file: no header, no rows
  const CsvObjectLayout layout(record);

  // Field types by member position in the layout (names not among the
  // schema's columns stay text).
  std::vector<FieldType> types;
  types.reserve(layout.members().size());
  for (const CsvObjectLayout::Member& member : layout.members()) {
    FieldType type = FieldType::Text;
    for (const TableColumnMetadata& column : schema.columns) {
      if (column.name == member.name) {
        type = field_type_of(column.type);
        break;
      }
    }
    types.push_back(type);
  }
  const std::optional<std::size_t> pk_member = layout.find(schema.pk);

  std::string doc;
  while (reader.next(record)) {
    if (record.is_blank()) continue;
    layout.write(record, doc, [&](std::size_t i, const CsvField& field) {
      return typed_cell(types[i], field);
    });
    std::optional<std::string> pk;
    if (pk_member) pk = pk_text_of_cell(typed_cell(types[*pk_member], layout.field(record, *pk_member)));
    if (!pk) pk = "row_" + std::to_string(sink.count());
    NB_TRY(validate_pk(*pk));
    NB_TRY(sink.put(*pk, doc));
  }
  return reader.status();
}

Status import_json_row(const util::Json& row, const TableSchemaMetadata& schema, bool typed,
                       RowSink& sink) {
  PkAndDoc extracted = NB_TRY(extract_pk_and_doc(row, schema, typed));
  NB_TRY(validate_pk(extracted.pk));
  return sink.put(extracted.pk, std::move(extracted.doc));
}

Status import_json(std::string_view text, const TableSchemaMetadata& schema, bool typed,
                   RowSink& sink) {
  const util::Json parsed = NB_TRY(util::parse_json(text, util::DuplicateKeys::KeepLast));
  const util::Json::array_t* rows = NB_TRY(util::json_as_array(parsed));
  for (const util::Json& row : *rows) NB_TRY(import_json_row(row, schema, typed, sink));
  return {};
}

Status import_ndjson(std::string_view text, const TableSchemaMetadata& schema, bool typed,
                     RowSink& sink) {
  return for_each_ndjson_line(text, [&](std::size_t number, std::string_view line) -> Status {
    const util::Json row = NB_TRY(parse_ndjson_line(line, number));
    return import_json_row(row, schema, typed, sink);
  });
}

}  // namespace

Result<SqlResult> execute_copy_from(engine::Database& db, SqlSession& session,
                                    const Statement::CopyFrom& copy) {
  const TableSchemaMetadata schema = NB_TRY(load_copy_schema(db, session, copy.table));
  const bool typed = !is_legacy_copy_layout(schema);
  if (copy.format == CopyFormat::Parquet) return fail(parquet_unsupported());
  const std::string text = NB_TRY(read_text_file(copy.path));

  RowSink sink(db, session, copy.table);
  switch (copy.format) {
    case CopyFormat::Csv:
      NB_TRY(typed ? import_typed_csv(text, schema, sink) : import_legacy_csv(text, sink));
      break;
    case CopyFormat::Json: NB_TRY(import_json(text, schema, typed, sink)); break;
    case CopyFormat::Ndjson: NB_TRY(import_ndjson(text, schema, typed, sink)); break;
    case CopyFormat::Parquet: break;  // refused above
  }
  return SqlResult::Affected{sink.last_ts(),
                             "imported " + std::to_string(sink.count()) + " rows from " + copy.path,
                             sink.count()};
}

}  // namespace nimbrook::sql
