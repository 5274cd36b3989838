// CREATE TABLE / VIEW / INDEX / FULLTEXT INDEX / TIMESERIES TABLE and ALTER
// TABLE ... ADD COLUMN. Names are checked first, existence is read through
// the session (so a transaction sees its own catalog changes), and every
// record is written through write_put.
#include <string>
#include <vector>

#include "sql/eval/datetime.h"
#include "sql/exec/catalog.h"
#include "sql/exec/fts_upkeep.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/statements.h"
#include "sql/parser/ascii_case.h"
#include "sql/parser/tokenizer.h"

namespace nimbrook::sql {

namespace {

// Only whether read_live_key found a value; the value itself is dropped.
Result<bool> is_live(Db& db, SqlSession& s, const std::string& key) {
  return NB_TRY(read_live_key(db, s, key)).has_value();
}

// INTEGER, REAL, TEXT, BOOLEAN, BLOB or JSON.
std::string stored_type_name(SqlType type) { return ascii_upper(name_of(type)); }

// Declared columns in statement order, each type stored in the upper-case form stored_type_name
// gives.
std::vector<TableColumnMetadata> declared_columns(const std::vector<ColumnDef>& defs) {
  std::vector<TableColumnMetadata> columns;
  columns.reserve(defs.size());
  for (const ColumnDef& def : defs) columns.push_back({def.name, stored_type_name(def.type_name)});
  return columns;
}

// Later PRIMARY KEY columns are ignored: the table's pk is the first column so marked, and null
// means none.
const ColumnDef* first_primary_key(const std::vector<ColumnDef>& defs) {
  for (const ColumnDef& def : defs) {
    if (def.primary_key) return &def;
  }
  return nullptr;
}

// Case-insensitive match against declared columns only; a typed schema from CREATE TABLE declares
// its pk column too, while a legacy one declares pk and doc.
bool is_declared(const TableSchemaMetadata& schema, std::string_view column) {
  for (const TableColumnMetadata& declared : schema.columns) {
    if (equals_ignore_ascii_case(declared.name, column)) return true;
  }
  return false;
}

bool is_numeric(SqlType type) { return type == SqlType::Integer || type == SqlType::Real; }

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// Fails when the table key is live; otherwise writes one schema record and reports one affected
// row.
Result<SqlResult> execute_create_table(Db& db, SqlSession& s, const Statement::CreateTable& st) {
  NB_TRY(validate_identifier_kind("table", st.table));
  if (NB_TRY(is_live(db, s, table_meta_key(st.table)))) {
    return fail(NimbrookError::sql_execution("table " + st.table + " already exists"));
  }
  TableSchemaMetadata schema;
  // Exactly one column, named pk in any case, of type TEXT and marked primary key, selects the
  // legacy layout: CREATE TABLE t (PK TEXT PRIMARY KEY) is legacy, while adding a second column
  // makes the table typed.
  const bool legacy = st.columns.size() == 1 && equals_ignore_ascii_case(st.columns[0].name, "pk") &&
                      st.columns[0].type_name == SqlType::Text && st.columns[0].primary_key;
  if (legacy) {
    // The legacy record always names its pk in lower case and declares pk TEXT plus doc JSON,
    // whatever spelling the statement used.
    schema = {"pk", "json", {{"pk", "TEXT"}, {"doc", "JSON"}}, "legacy"};
  } else {
    const ColumnDef* pk = first_primary_key(st.columns);
    if (pk == nullptr) {
      return fail(NimbrookError::sql_execution("CREATE TABLE requires at least one PRIMARY KEY column"));
    }
    // Typed tables record every declared column, pk included, under the names as written.
    schema = {pk->name, "typed", declared_columns(st.columns), "typed"};
  }
  std::string record = NB_TRY(encode_schema_metadata(schema));
  const auto ts = NB_TRY(write_put(db, s, table_meta_key(st.table), std::move(record)));
  return SqlResult::Affected{ts, "created table " + st.table, 1};
}

// Both names are checked, then the source must be live and the view absent, before the view record
// is written.
Result<SqlResult> execute_create_view(Db& db, SqlSession& s, const Statement::CreateView& st) {
  NB_TRY(validate_identifier_kind("view", st.view));
  NB_TRY(validate_identifier_kind("table", st.source));
  if (!NB_TRY(is_live(db, s, table_meta_key(st.source)))) {
    return fail(NimbrookError::sql_execution("source table " + st.source + " does not exist"));
  }
  if (NB_TRY(is_live(db, s, view_meta_key(st.view)))) {
    return fail(NimbrookError::sql_execution("view " + st.view + " already exists"));
  }
  // The view is stored as query text on its source: pk a1 with AS OF 100 on source t gives SELECT
  // doc FROM t WHERE pk='a1' AS OF 100, and VALID AT follows when present.
  std::string query = "SELECT doc FROM " + st.source + " WHERE pk='" + escape_sql_literal(st.pk) + "'";
  if (st.as_of) query += " AS OF " + std::to_string(*st.as_of);
  if (st.valid_at) query += " VALID AT " + std::to_string(*st.valid_at);
  const ViewMetadata view{st.view, std::move(query), {st.source}};
  const auto ts = NB_TRY(write_put(db, s, view_meta_key(st.view), encode_view_metadata(view)));
  return SqlResult::Affected{ts, "created view " + st.view, 1};
}

Result<SqlResult> execute_create_index(Db& db, SqlSession& s, const Statement::CreateIndex& st) {
  NB_TRY(validate_identifier_kind("index", st.index));
  NB_TRY(validate_identifier_kind("table", st.table));
  NB_TRY(validate_identifier_kind("identifier", st.column));
  const TableSchemaMetadata schema = NB_TRY(load_table_schema(db, s, st.table));
  // The pk, doc and declared columns are accepted, each compared case-insensitively; the index
  // record keeps the column as the statement wrote it.
  if (!equals_ignore_ascii_case(st.column, schema.pk) && !equals_ignore_ascii_case(st.column, "doc") &&
      !is_declared(schema, st.column)) {
    return fail(NimbrookError::sql_execution("column " + st.column + " does not exist on table " + st.table));
  }
  const std::string key = index_meta_key(st.table, st.index);
  if (NB_TRY(is_live(db, s, key))) return fail(NimbrookError::sql_execution("index " + st.index + " already exists"));
  const IndexMetadata index{st.index, st.table, {st.column}, false};
  const auto ts = NB_TRY(write_put(db, s, key, encode_index_metadata(index)));
  // Only the index record is written; no entries for existing rows are built here.
  return SqlResult::Affected{ts, "created index " + st.index + " (metadata-only)", 1};
}

Result<SqlResult> execute_create_fulltext_index(Db& db, SqlSession& s,
                                                const Statement::CreateFulltextIndex& st) {
  NB_TRY(validate_identifier_kind("index", st.index));
  NB_TRY(validate_identifier_kind("table", st.table));
  const TableSchemaMetadata schema = NB_TRY(load_table_schema(db, s, st.table));
  for (const std::string& column : st.columns) {
    // Unlike CREATE INDEX, there is no separate pk test: a column passes only as doc or as a
    // declared column.
    if (!equals_ignore_ascii_case(column, "doc") && !is_declared(schema, column)) {
      return fail(NimbrookError::sql_execution("column " + column + " does not exist on table " + st.table));
    }
  }
  const std::string key = fts_index_meta_key(st.table, st.index);
  if (NB_TRY(is_live(db, s, key))) {
    return fail(NimbrookError::sql_execution("fulltext index " + st.index + " already exists on " + st.table));
  }
  const FtsIndexMetadata index{st.index, st.table, st.columns};
  const auto ts = NB_TRY(write_put(db, s, key, encode_fts_index_metadata(index)));
  // Rows already in the table are indexed one by one after the record is written; the reported
  // timestamp stays that of the record, and the count in the message is the number of rows
  // scanned.
  const std::vector<VisibleRow> rows = NB_TRY(scan_visible_rows(db, s, st.table));
  for (const VisibleRow& row : rows) {
    NB_TRY(index_row_for_fts(db, s, st.table, row.pk, row.doc, st.columns));
  }
  return SqlResult::Affected{ts,
                             "created fulltext index " + st.index + " on " + st.table + "(" +
                                 join_names(st.columns) + ") \u2014 indexed " +
                                 std::to_string(rows.size()) + " rows",
                             1};
}

Result<SqlResult> execute_create_timeseries_table(Db& db, SqlSession& s,
                                                  const Statement::CreateTimeseriesTable& st) {
  NB_TRY(validate_identifier_kind("table", st.table));
  if (NB_TRY(is_live(db, s, table_meta_key(st.table)))) {
    return fail(NimbrookError::sql_execution("table " + st.table + " already exists"));
  }
  const std::string& interval = st.bucket_interval;
  const std::optional<std::uint64_t> bucket_seconds = parse_interval_seconds(interval);
  // A zero-width bucket would leave every sample without a bucket number.
  if (!bucket_seconds || *bucket_seconds == 0) {
    return fail(NimbrookError::sql_execution("invalid bucket_size interval: '" + interval + "'"));
  }

  std::string ts_column;
  // The time column is the first one named timestamp or ts in any case, keeping its declared
  // spelling; failing that, the first numeric non-pk column; failing both, ts, whether or not such
  // a column exists.
  for (const ColumnDef& def : st.columns) {
    if (equals_ignore_ascii_case(def.name, "timestamp") || equals_ignore_ascii_case(def.name, "ts")) {
      ts_column = def.name;
      break;
    }
  }
  if (ts_column.empty()) {
    for (const ColumnDef& def : st.columns) {
      if (!def.primary_key && is_numeric(def.type_name)) {
        ts_column = def.name;
        break;
      }
    }
  }
  if (ts_column.empty()) ts_column = "ts";
  std::vector<std::string> value_columns;
  // Every other numeric non-pk column is a value column: with (id TEXT PRIMARY KEY, at INTEGER,
  // temp REAL, hum REAL), at is the time column and temp and hum are value columns.
  for (const ColumnDef& def : st.columns) {
    if (!def.primary_key && is_numeric(def.type_name) &&
        !equals_ignore_ascii_case(def.name, ts_column)) {
      value_columns.push_back(def.name);
    }
  }
  // The pk check comes after the column choice but before any write, so a statement without one
  // leaves nothing behind.
  const ColumnDef* pk = first_primary_key(st.columns);
  if (pk == nullptr) {
    return fail(NimbrookError::sql_execution("CREATE TIMESERIES TABLE requires at least one PRIMARY KEY column"));
  }

  const TableSchemaMetadata schema{pk->name, "typed", declared_columns(st.columns), "timeseries"};
  std::string record = NB_TRY(encode_schema_metadata(schema));
  // The table record is written before the time-series record, and the statement reports the
  // timestamp of the first write only.
  const auto ts = NB_TRY(write_put(db, s, table_meta_key(st.table), std::move(record)));
  const TimeseriesMetadata meta{st.table, interval, *bucket_seconds, ts_column, value_columns};
  NB_TRY(write_put(db, s, ts_table_meta_key(st.table), encode_timeseries_metadata(meta)));
  std::string message = "created timeseries table " + st.table + " (bucket_size=" + interval +
                        ", ts_column=" + ts_column;
  if (!value_columns.empty()) message += ", value columns: " + join_names(value_columns);
  message += ")";
  return SqlResult::Affected{ts, std::move(message), 1};
}

Result<SqlResult> execute_alter_add_column(Db& db, SqlSession& s,
                                           const Statement::AlterTableAddColumn& st) {
  NB_TRY(validate_identifier_kind("table", st.table));
  NB_TRY(validate_identifier_kind("identifier", st.column));
  TableSchemaMetadata schema = NB_TRY(load_table_schema(db, s, st.table));
  // An existing column, matched case-insensitively, is no error: the statement reports zero rows
  // affected and no timestamp, and writes nothing.
  if (is_declared(schema, st.column)) {
    return SqlResult::Affected{std::nullopt,
                               "column " + st.column + " already exists on table " + st.table, 0};
  }
  // The type text goes into the record as the statement gives it, not through stored_type_name as
  // CREATE TABLE does, and the whole schema record is rewritten with the new column last.
  schema.columns.push_back({st.column, st.column_type});
  std::string record = NB_TRY(encode_schema_metadata(schema));
  const auto ts = NB_TRY(write_put(db, s, table_meta_key(st.table), std::move(record)));
  return SqlResult::Affected{ts,
                             "altered table " + st.table + ": added column " + st.column + " " +
                                 st.column_type + " (metadata-only)",
                             1};
}

}  // namespace nimbrook::sql
