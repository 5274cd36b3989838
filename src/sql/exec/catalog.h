// Catalog records: the JSON records under "__meta/" that describe tables,
// views, indexes, full-text indexes and time-series tables, plus the checks
// on names, pks and documents that every statement applies.
//
// Writers emit compact JSON objects with the keys in field order (never
// sorted); optional lists are left out when empty. Readers accept either an
// object (keys matched exactly; unknown keys skipped; a known key given twice
// fails with "duplicate field `x`"; a missing required field fails with
// "missing field `x`") or an array of the field values in field order
// ("invalid length N, expected struct <Record> with M elements" when required
// fields are missing or there are too many). Reader failures are Json errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

struct TableColumnMetadata {
  std::string name;
  std::string type;  // INTEGER, REAL, TEXT, BOOLEAN, BLOB, JSON, or ALTER TABLE's word
  friend bool operator==(const TableColumnMetadata&, const TableColumnMetadata&) = default;
};

struct TableSchemaMetadata {
  std::string pk;      // the primary key column ("pk" for legacy tables)
  std::string doc;     // "json" (legacy) or "typed"
  std::vector<TableColumnMetadata> columns;  // declaration order
  std::string schema_mode;  // "legacy", "typed" or "timeseries"
  friend bool operator==(const TableSchemaMetadata&, const TableSchemaMetadata&) = default;
};

struct ViewMetadata {
  std::string name;
  std::string query;  // the SELECT text that defines the view
  std::vector<std::string> depends_on;
  friend bool operator==(const ViewMetadata&, const ViewMetadata&) = default;
};

// Written only; no index data exists beside it.
struct IndexMetadata {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  bool unique = false;
  friend bool operator==(const IndexMetadata&, const IndexMetadata&) = default;
};

struct FtsIndexMetadata {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  friend bool operator==(const FtsIndexMetadata&, const FtsIndexMetadata&) = default;
};

struct TimeseriesMetadata {
  std::string table;
  std::string bucket_interval;  // as written, e.g. "1h"
  std::uint64_t bucket_seconds = 0;
  std::string ts_column;
  std::vector<std::string> value_columns;
  friend bool operator==(const TimeseriesMetadata&, const TimeseriesMetadata&) = default;
};

// "legacy".
std::string default_schema_mode();

// SqlExecution "<kind> name cannot be empty" for an empty name, and
// "<kind> name must be ascii alnum/_/-" for any character other than an
// ASCII letter, digit, '_' or '-'.
[[nodiscard]] Status validate_identifier_kind(std::string_view kind, std::string_view name);
// SqlExecution "pk cannot be empty" / "pk must not contain null bytes".
[[nodiscard]] Status validate_pk(std::string_view pk);
// Succeeds when `bytes` hold exactly one JSON value (white space around it
// allowed); otherwise the reader's Json error.
[[nodiscard]] Status validate_json_bytes(std::string_view bytes);

// Reads a "__meta/table/" value: empty pk/doc become "pk"/"json", then the pk
// and every column name pass the name rule (kind "identifier").
[[nodiscard]] Result<TableSchemaMetadata> parse_schema_metadata(std::string_view bytes);
// Checks pk and column names (kind "identifier"), then writes the record.
[[nodiscard]] Result<std::string> encode_schema_metadata(const TableSchemaMetadata& record);

// Record writers (never fail).
std::string encode_view_metadata(const ViewMetadata& record);
std::string encode_index_metadata(const IndexMetadata& record);
std::string encode_fts_index_metadata(const FtsIndexMetadata& record);
std::string encode_timeseries_metadata(const TimeseriesMetadata& record);

// Record readers over a parsed value (parse with DuplicateKeys::KeepAll so
// that repeated fields are seen).
[[nodiscard]] Result<TableColumnMetadata> read_column_metadata(const util::Json& value);
[[nodiscard]] Result<TableSchemaMetadata> read_schema_metadata(const util::Json& value);
[[nodiscard]] Result<ViewMetadata> read_view_metadata(const util::Json& value);
[[nodiscard]] Result<FtsIndexMetadata> read_fts_index_metadata(const util::Json& value);
[[nodiscard]] Result<TimeseriesMetadata> read_timeseries_metadata(const util::Json& value);

// The same readers over stored bytes.
[[nodiscard]] Result<ViewMetadata> parse_view_metadata(std::string_view bytes);
[[nodiscard]] Result<FtsIndexMetadata> parse_fts_index_metadata(std::string_view bytes);
[[nodiscard]] Result<TimeseriesMetadata> parse_timeseries_metadata(std::string_view bytes);

}  // namespace nimbrook::sql
