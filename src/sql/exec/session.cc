#include "sql/exec/session.h"

#include <array>
#include <functional>

#include "sql/exec/keyspace.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace {

engine::Bytes to_bytes(std::string_view s) { return engine::Bytes(s.begin(), s.end()); }
std::string to_string(const engine::Bytes& b) { return std::string(b.begin(), b.end()); }
engine::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool valid_at_covers(const PendingPut& put, std::optional<std::uint64_t> valid_at) {
  return !valid_at || (put.valid_from <= *valid_at && *valid_at < put.valid_to);
}

}  // namespace

std::mutex& facet_upkeep_mutex(const engine::Database& db) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<const void*>{}(&db) % stripes.size()];
}

Result<std::optional<std::uint64_t>> write_put(engine::Database& db, SqlSession& session,
                                               std::string_view key, std::string value) {
  return write_facet_put(db, session, key, std::move(value), nullptr);
}

Result<std::optional<std::uint64_t>> write_facet_put(engine::Database& db, SqlSession& session,
                                                     std::string_view key, std::string value,
                                                     Remerge remerge) {
  if (session.in_transaction) {
    PendingPut put;
    put.key = std::string(key);
    put.value = std::move(value);
    put.remerge = std::move(remerge);
    session.staged.push_back(std::move(put));
    return std::nullopt;
  }
  return NB_TRY(db.put(view_of(key), to_bytes(value), 0, kValidForever, 1));
}

Result<std::uint64_t> apply_pending_put(engine::Database& db, PendingPut put) {
  if (!put.remerge) {
    return db.put(view_of(put.key), to_bytes(put.value), put.valid_from, put.valid_to, put.opt_b);
  }
  std::lock_guard lock(facet_upkeep_mutex(db));
  const std::optional<engine::Bytes> stored = NB_TRY(db.get(view_of(put.key)));
  std::optional<std::string> stored_text;
  if (stored) stored_text = to_string(*stored);
  std::string merged = NB_TRY(put.remerge(stored_text));
  return db.put(view_of(put.key), to_bytes(merged), put.valid_from, put.valid_to, put.opt_b);
}

Result<std::optional<std::string>> read_live_key(engine::Database& db, const SqlSession& session,
                                                 std::string_view key,
                                                 std::optional<std::uint64_t> as_of,
                                                 std::optional<std::uint64_t> valid_at) {
  if (!as_of && session.in_transaction) {
    for (auto it = session.staged.rbegin(); it != session.staged.rend(); ++it) {
      if (it->key != key || !valid_at_covers(*it, valid_at)) continue;
      if (it->value.empty()) return std::nullopt;
      return it->value;
    }
  }
  const std::optional<engine::Bytes> stored = NB_TRY(db.get(view_of(key), as_of, valid_at));
  if (!stored || stored->empty()) return std::nullopt;
  return to_string(*stored);
}

Result<std::map<std::string, std::string>> collect_visible_by_prefix(
    engine::Database& db, const SqlSession& session, std::string_view prefix,
    std::optional<std::uint64_t> as_of, std::optional<std::uint64_t> valid_at) {
  std::map<std::string, std::string> out;
  for (engine::PrefixScanRow& row : NB_TRY(db.scan_prefix(view_of(prefix), as_of, valid_at))) {
    out.insert_or_assign(to_string(row.key), to_string(row.value));
  }
  if (!as_of && session.in_transaction) {
    for (const PendingPut& put : session.staged) {
      if (put.key.starts_with(prefix) && valid_at_covers(put, valid_at)) {
        out.insert_or_assign(put.key, put.value);
      }
    }
  }
  std::erase_if(out, [](const auto& entry) { return entry.second.empty(); });
  return out;
}

Result<std::vector<VisibleRow>> scan_visible_rows(engine::Database& db, const SqlSession& session,
                                                  std::string_view table,
                                                  std::optional<std::uint64_t> as_of,
                                                  std::optional<std::uint64_t> valid_at) {
  const std::string prefix = row_prefix(table);
  std::map<std::string, std::string> entries =
      NB_TRY(collect_visible_by_prefix(db, session, prefix, as_of, valid_at));
  std::vector<VisibleRow> rows;
  rows.reserve(entries.size());
  for (auto& [key, value] : entries) {
    std::string pk = key.substr(prefix.size());
    if (!util::is_valid_utf8(pk)) {
      return fail(NimbrookError::sql_execution("row key contains non-utf8 pk"));
    }
    rows.push_back(VisibleRow{std::move(pk), std::move(value)});
  }
  return rows;
}

Result<TableSchemaMetadata> load_table_schema(engine::Database& db, const SqlSession& session,
                                              std::string_view table) {
  const std::optional<std::string> record =
      NB_TRY(read_live_key(db, session, table_meta_key(table)));
  if (!record) {
    return fail(NimbrookError::sql_execution("table " + std::string(table) + " does not exist"));
  }
  return parse_schema_metadata(*record);
}

}  // namespace nimbrook::sql
