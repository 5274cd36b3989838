// DROP TABLE / VIEW / INDEX / FULLTEXT INDEX, SHOW TABLES and DESCRIBE.
// Drops write tombstones (empty values) through write_put, so that inside a
// transaction they are staged like every other write; nothing is removed
// physically.
#include <string>
#include <vector>

#include "sql/exec/catalog.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/statements.h"
#include "sql/parser/ascii_case.h"
#include "util/json_writer.h"

namespace nimbrook::sql {

namespace {

Result<bool> is_live_schema_object(Db& db, SqlSession& s, const std::string& key) {
  return NB_TRY(read_live_key(db, s, key)).has_value();
}

// Tombstones every live key under `prefix`; returns how many, and keeps the
// last reported commit timestamp in `last_ts`.
Result<std::uint64_t> tombstone_prefix(Db& db, SqlSession& s, const std::string& prefix,
                                       std::optional<std::uint64_t>& last_ts) {
  const auto entries = NB_TRY(collect_visible_by_prefix(db, s, prefix));
  for (const auto& entry : entries) {
    if (auto ts = NB_TRY(write_put(db, s, entry.first, std::string()))) last_ts = ts;
  }
  return entries.size();
}

}  // namespace

Result<SqlResult> execute_drop_fulltext_index(Db& db, SqlSession& s,
                                              const Statement::DropFulltextIndex& st) {
  NB_TRY(validate_identifier_kind("index", st.index));
  NB_TRY(validate_identifier_kind("table", st.table));
  const std::string key = fts_index_meta_key(st.table, st.index);
  if (!NB_TRY(is_live_schema_object(db, s, key))) {
    return fail(NimbrookError::sql_execution("fulltext index " + st.index + " does not exist on " + st.table));
  }
  NB_TRY(write_put(db, s, key, std::string()));
  // This statement reports no commit timestamp, even outside a transaction.
  return SqlResult::Affected{std::nullopt, "dropped fulltext index " + st.index + " on " + st.table,
                             1};
}

Result<SqlResult> execute_drop_table(Db& db, SqlSession& s, const Statement::DropTable& st) {
  NB_TRY(validate_identifier_kind("table", st.table));
  const std::string meta_key = table_meta_key(st.table);
  if (!NB_TRY(is_live_schema_object(db, s, meta_key))) {
    return fail(NimbrookError::sql_execution("table " + st.table + " does not exist"));
  }
  std::optional<std::uint64_t> last_ts;
  const std::uint64_t rows = NB_TRY(tombstone_prefix(db, s, row_prefix(st.table), last_ts));
  if (auto ts = NB_TRY(write_put(db, s, meta_key, std::string()))) last_ts = ts;
  const std::uint64_t indexes = NB_TRY(tombstone_prefix(db, s, index_meta_prefix(st.table), last_ts));
  // Everything else kept for the table goes with it, so that a table made
  // again under the name starts clean: full-text index records and posting
  // lists, the time-series record and buckets, statistics. These are not
  // counted as affected rows.
  for (const std::string& prefix : {fts_index_meta_prefix(st.table),
                                    posting_list_prefix(st.table), bucket_prefix(st.table)}) {
    NB_TRY(tombstone_prefix(db, s, prefix, last_ts));
  }
  for (const std::string& key : {ts_table_meta_key(st.table), stats_meta_key(st.table)}) {
    if (!NB_TRY(is_live_schema_object(db, s, key))) continue;
    if (auto ts = NB_TRY(write_put(db, s, key, std::string()))) last_ts = ts;
  }
  return SqlResult::Affected{last_ts, "dropped table " + st.table + " (metadata + row tombstones)",
                             1 + rows + indexes};
}

Result<SqlResult> execute_drop_view(Db& db, SqlSession& s, const Statement::DropView& st) {
  NB_TRY(validate_identifier_kind("view", st.view));
  const std::string key = view_meta_key(st.view);
  if (!NB_TRY(is_live_schema_object(db, s, key))) return fail(NimbrookError::sql_execution("view " + st.view + " does not exist"));
  const auto ts = NB_TRY(write_put(db, s, key, std::string()));
  return SqlResult::Affected{ts, "dropped view " + st.view, 1};
}

Result<SqlResult> execute_drop_index(Db& db, SqlSession& s, const Statement::DropIndex& st) {
  NB_TRY(validate_identifier_kind("index", st.index));
  NB_TRY(validate_identifier_kind("table", st.table));
  const std::string key = index_meta_key(st.table, st.index);
  if (!NB_TRY(is_live_schema_object(db, s, key))) return fail(NimbrookError::sql_execution("index " + st.index + " does not exist"));
  const auto ts = NB_TRY(write_put(db, s, key, std::string()));
  return SqlResult::Affected{ts, "dropped index " + st.index + " on " + st.table, 1};
}

Result<SqlResult> execute_show_tables(Db& db, SqlSession& s) {
  const auto entries = NB_TRY(collect_visible_by_prefix(db, s, kTableMetaPrefix));
  SqlResult::Rows rows;
  rows.raw_text = true;
  rows.rows.reserve(entries.size());
  for (const auto& entry : entries) rows.rows.push_back(entry.first.substr(kTableMetaPrefix.size()));
  return rows;
}

Result<SqlResult> execute_describe(Db& db, SqlSession& s, const Statement::Describe& st) {
  NB_TRY(validate_identifier_kind("table", st.table));
  const TableSchemaMetadata schema = NB_TRY(load_table_schema(db, s, st.table));
  std::vector<TableColumnMetadata> columns = schema.columns;
  if (columns.empty()) columns = {{schema.pk, "TEXT"}, {"doc", "JSON"}};
  SqlResult::Rows rows;
  for (const TableColumnMetadata& column : columns) {
    util::JsonWriter w;
    w.begin_object().key("column").string(column.name);
    w.key("primary_key").boolean(equals_ignore_ascii_case(column.name, schema.pk));
    w.key("type").string(column.type).end_object();
    rows.rows.push_back(w.take());
  }
  return rows;
}

}  // namespace nimbrook::sql
