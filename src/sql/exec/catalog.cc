/*
 * Validates identifiers, primary keys and JSON documents, and converts the catalog's metadata
 * records (table schema, view, index, full-text index, time series) between their stored JSON and
 * structs. The readers parse the bytes keeping every duplicate key, then pull fields through
 * JsonRecord with a field list for each record kind; the encoders emit compact JSON in a fixed key
 * order. Schema parsing also fills in defaults and validates the names. It keeps a per-thread copy
 * of the last record parsed, so repeated reads of identical bytes skip parsing.
 */
#include "sql/exec/catalog.h"

#include <array>
#include <optional>

#include "util/json_record.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/per_thread.h"

namespace nimbrook::sql {

using util::Json;
using util::JsonRecord;
using util::JsonWriter;

namespace {

// Only ASCII is accepted, so no byte of a multi-byte UTF-8 character passes.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

Result<Json> parse_record_bytes(std::string_view bytes) {
  // Duplicate members are all kept rather than collapsed to the last, unlike validate_json_bytes.
  return util::parse_json(bytes, util::DuplicateKeys::KeepAll);
}

Result<std::vector<std::string>> read_string_list(const Json& value) {
  // A value that is not an array, or any element that is not a string, fails the whole list.
  const Json::array_t* elements = NB_TRY(util::json_as_array(value));
  std::vector<std::string> out;
  out.reserve(elements->size());
  for (const Json& element : *elements) out.push_back(NB_TRY(util::json_as_string(element)));
  return out;
}

// A required text field of `record`.
Result<std::string> required_string(const JsonRecord& record, std::string_view key) {
  return util::json_as_string(*NB_TRY(record.require(key)));
}

// An optional text field: empty when absent.
Result<std::string> optional_string(const JsonRecord& record, std::string_view key) {
  const Json* value = record.get(key);
  // Only absence gives an empty string; a present value that is not a string still fails.
  if (value == nullptr) return std::string();
  return util::json_as_string(*value);
}

Status validate_schema_names(const TableSchemaMetadata& record) {
  // The pk and each column name, in order, must pass the identifier rule, and the first failure is
  // returned.
  NB_TRY(validate_identifier_kind("identifier", record.pk));
  for (const TableColumnMetadata& column : record.columns) {
    NB_TRY(validate_identifier_kind("identifier", column.name));
  }
  return {};
}

}  // namespace

std::string default_schema_mode() { return "legacy"; }

Status validate_identifier_kind(std::string_view kind, std::string_view name) {
  // For example, kind "table" with the name "my table" fails with "table name must be ascii
  // alnum/_/-".
  if (name.empty()) {
    return fail(NimbrookError::sql_execution(std::string(kind) + " name cannot be empty"));
  }
  for (char c : name) {
    if (!is_name_char(c)) {
      return fail(
          NimbrookError::sql_execution(std::string(kind) + " name must be ascii alnum/_/-"));
    }
  }
  return {};
}

Status validate_pk(std::string_view pk) {
  if (pk.empty()) return fail(NimbrookError::sql_execution("pk cannot be empty"));
  // Any embedded NUL byte rejects the pk, wherever it occurs.
  if (pk.find('\0') != std::string_view::npos) {
    return fail(NimbrookError::sql_execution("pk must not contain null bytes"));
  }
  return {};
}

Status validate_json_bytes(std::string_view bytes) {
  // The scanner vouches for most documents without building a DOM; the
  // reader decides (and words the error) for the rest.
  if (util::is_known_valid_json(bytes)) return {};
  NB_TRY(util::parse_json(bytes, util::DuplicateKeys::KeepLast));
  return {};
}

Result<TableColumnMetadata> read_column_metadata(const Json& value) {
  static constexpr std::array<std::string_view, 2> kFields = {"name", "type"};
  const JsonRecord record = NB_TRY(JsonRecord::read(value, "TableColumnMetadata", kFields, 2));
  TableColumnMetadata column;
  column.name = NB_TRY(required_string(record, "name"));
  column.type = NB_TRY(required_string(record, "type"));
  return column;
}

Result<TableSchemaMetadata> read_schema_metadata(const Json& value) {
  static constexpr std::array<std::string_view, 4> kFields = {"pk", "doc", "columns",
                                                              "schema_mode"};
  const JsonRecord record = NB_TRY(JsonRecord::read(value, "TableSchemaMetadata", kFields, 0));
  TableSchemaMetadata schema;
  // An absent pk or doc reads as empty here; parse_schema_metadata then replaces the empty value
  // with its default.
  schema.pk = NB_TRY(optional_string(record, "pk"));
  schema.doc = NB_TRY(optional_string(record, "doc"));
  if (const Json* columns = record.get("columns")) {
    for (const Json& column : *NB_TRY(util::json_as_array(*columns))) {
      schema.columns.push_back(NB_TRY(read_column_metadata(column)));
    }
  }
  if (const Json* mode = record.get("schema_mode")) {
    schema.schema_mode = NB_TRY(util::json_as_string(*mode));
  } else {
    // Records stored without schema_mode read as "legacy".
    schema.schema_mode = default_schema_mode();
  }
  return schema;
}

Result<ViewMetadata> read_view_metadata(const Json& value) {
  static constexpr std::array<std::string_view, 3> kFields = {"name", "query", "depends_on"};
  const JsonRecord record = NB_TRY(JsonRecord::read(value, "ViewMetadata", kFields, 2));
  ViewMetadata view;
  view.name = NB_TRY(required_string(record, "name"));
  view.query = NB_TRY(required_string(record, "query"));
  if (const Json* deps = record.get("depends_on"))
    view.depends_on = NB_TRY(read_string_list(*deps));
  return view;
}

Result<FtsIndexMetadata> read_fts_index_metadata(const Json& value) {
  static constexpr std::array<std::string_view, 3> kFields = {"name", "table", "columns"};
  const JsonRecord record = NB_TRY(JsonRecord::read(value, "FtsIndexMetadata", kFields, 3));
  FtsIndexMetadata index;
  index.name = NB_TRY(required_string(record, "name"));
  index.table = NB_TRY(required_string(record, "table"));
  // The columns field must be present and must be a list of strings.
  index.columns = NB_TRY(read_string_list(*NB_TRY(record.require("columns"))));
  return index;
}

Result<TimeseriesMetadata> read_timeseries_metadata(const Json& value) {
  static constexpr std::array<std::string_view, 5> kFields = {
      "table", "bucket_interval", "bucket_seconds", "ts_column", "value_columns"};
  const JsonRecord record = NB_TRY(JsonRecord::read(value, "TimeseriesMetadata", kFields, 5));
  TimeseriesMetadata ts;
  ts.table = NB_TRY(required_string(record, "table"));
  ts.bucket_interval = NB_TRY(required_string(record, "bucket_interval"));
  // bucket_seconds must read as an unsigned 64-bit number.
  ts.bucket_seconds = NB_TRY(util::json_as_u64(*NB_TRY(record.require("bucket_seconds"))));
  ts.ts_column = NB_TRY(required_string(record, "ts_column"));
  ts.value_columns = NB_TRY(read_string_list(*NB_TRY(record.require("value_columns"))));
  return ts;
}

Result<TableSchemaMetadata> parse_schema_metadata(std::string_view bytes) {
  // Every statement on a table reads its record again; a thread keeps the
  // last record it read, which depends on the bytes alone.
  struct LastRead {
    std::string bytes;
    std::optional<TableSchemaMetadata> record;
  };
  LastRead& last = util::PerThread<LastRead>::get();
  // The cache is hit only when the whole byte string is equal, and the caller gets its own copy of
  // the record.
  if (last.record && last.bytes == bytes) return *last.record;
  const Json value = NB_TRY(parse_record_bytes(bytes));
  TableSchemaMetadata schema = NB_TRY(read_schema_metadata(value));
  // A pk or doc stored as "" gets the same defaults as an absent one.
  if (schema.pk.empty()) schema.pk = "pk";
  if (schema.doc.empty()) schema.doc = "json";
  NB_TRY(validate_schema_names(schema));
  // Emptied first: a copy that runs short of memory leaves no stale pair.
  last.record.reset();
  last.bytes.assign(bytes);
  last.record = schema;
  return schema;
}

Result<ViewMetadata> parse_view_metadata(std::string_view bytes) {
  return read_view_metadata(NB_TRY(parse_record_bytes(bytes)));
}

Result<FtsIndexMetadata> parse_fts_index_metadata(std::string_view bytes) {
  return read_fts_index_metadata(NB_TRY(parse_record_bytes(bytes)));
}

Result<TimeseriesMetadata> parse_timeseries_metadata(std::string_view bytes) {
  return read_timeseries_metadata(NB_TRY(parse_record_bytes(bytes)));
}

Result<std::string> encode_schema_metadata(const TableSchemaMetadata& record) {
  // Names are validated before writing, so that a stored record passes the same check when
  // parse_schema_metadata reads it back.
  NB_TRY(validate_schema_names(record));
  JsonWriter w;
  w.begin_object();
  w.key("pk").string(record.pk);
  w.key("doc").string(record.doc);
  // The columns field is left out when the list is empty, and read_schema_metadata reads an absent
  // field as no columns.
  if (!record.columns.empty()) {
    w.key("columns").begin_array();
    for (const TableColumnMetadata& column : record.columns) {
      w.begin_object().key("name").string(column.name).key("type").string(column.type);
      w.end_object();
    }
    w.end_array();
  }
  w.key("schema_mode").string(record.schema_mode);
  w.end_object();
  return w.take();
}

std::string encode_view_metadata(const ViewMetadata& record) {
  JsonWriter w;
  w.begin_object().key("name").string(record.name).key("query").string(record.query);
  // depends_on is left out when empty, and read_view_metadata leaves the list empty when the field
  // is absent.
  if (!record.depends_on.empty()) {
    w.key("depends_on").strings(record.depends_on);
  }
  w.end_object();
  return w.take();
}

std::string encode_index_metadata(const IndexMetadata& record) {
  JsonWriter w;
  w.begin_object().key("name").string(record.name).key("table").string(record.table);
  w.key("columns").strings(record.columns);
  // The unique flag is always written, whether true or false.
  w.key("unique").boolean(record.unique).end_object();
  return w.take();
}

std::string encode_fts_index_metadata(const FtsIndexMetadata& record) {
  JsonWriter w;
  w.begin_object().key("name").string(record.name).key("table").string(record.table);
  w.key("columns").strings(record.columns);
  w.end_object();
  return w.take();
}

std::string encode_timeseries_metadata(const TimeseriesMetadata& record) {
  JsonWriter w;
  w.begin_object();
  w.key("table").string(record.table);
  w.key("bucket_interval").string(record.bucket_interval);
  w.key("bucket_seconds").u64(record.bucket_seconds);
  w.key("ts_column").string(record.ts_column);
  w.key("value_columns").strings(record.value_columns);
  w.end_object();
  return w.take();
}

}  // namespace nimbrook::sql
