/*
 * Answers a session's reads by plain passes: a linear walk over the staged write queue, and an
 * ordered map that merges stored rows with staged ones. Reads of one key and of a key prefix look
 * at staged writes only inside a transaction and only when the read has no as_of point; staged
 * writes then shadow stored values. An empty value counts as a deleted row at every layer: it
 * hides the stored value beneath it and is left out of results. scan_visible_rows_by_pass is built
 * on collect_visible_by_prefix_by_pass and strips the table's row prefix off each key to get the
 * pk.
 */
#include "support/staged_reads_by_pass.h"

#include "sql/exec/keyspace.h"
#include "util/utf8.h"

namespace nimbrook::test_support {

using sql::PendingPut;

namespace {

engine::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const engine::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Only a current read inside a transaction sees staged writes; a read at an as_of point sees just
// the stored history.
bool sees_staged(const sql::SqlSession& session, std::optional<std::uint64_t> as_of) {
  return !as_of && session.in_transaction;
}

}  // namespace

const PendingPut* find_newest_by_pass(const sql::StagedWrites& staged, std::string_view key,
                                      std::optional<std::uint64_t> valid_at) {
  const PendingPut* newest = nullptr;
  // There is no early exit: each covering write of the key replaces the one found before it, so
  // the last one in queue order wins.
  for (const PendingPut& put : staged) {
    if (put.key == key && sql::staged_write_covers(put, valid_at)) newest = &put;
  }
  return newest;
}

std::map<std::string, std::string> staged_overlay_by_pass(const sql::StagedWrites& staged,
                                                          std::string_view prefix,
                                                          std::optional<std::uint64_t> valid_at) {
  std::map<std::string, std::string> out;
  for (const PendingPut& put : staged) {
    if (put.key.starts_with(prefix) && sql::staged_write_covers(put, valid_at)) {
      out.insert_or_assign(put.key, put.value);
    }
  }
  return out;
}

Result<std::optional<std::string>> read_live_key_by_pass(engine::Database& db,
                                                         const sql::SqlSession& session,
                                                         std::string_view key,
                                                         std::optional<std::uint64_t> as_of,
                                                         std::optional<std::uint64_t> valid_at) {
  if (sees_staged(session, as_of)) {
    if (const PendingPut* staged = find_newest_by_pass(session.staged, key, valid_at)) {
      // An empty staged value hides any stored value, and the database is not asked at all.
      if (staged->value.empty()) return std::nullopt;
      return staged->value;
    }
  }
  const std::optional<engine::Bytes> stored = NB_TRY(db.get(view_of(key), as_of, valid_at));
  if (!stored || stored->empty()) return std::nullopt;
  return text_of(*stored);
}

Result<std::map<std::string, std::string>> collect_visible_by_prefix_by_pass(
    engine::Database& db, const sql::SqlSession& session, std::string_view prefix,
    std::optional<std::uint64_t> as_of, std::optional<std::uint64_t> valid_at) {
  std::map<std::string, std::string> out;
  // Stored rows go in first so that the staged overlay, applied after them, replaces them key by
  // key.
  for (engine::PrefixScanRow& row : NB_TRY(db.scan_prefix(view_of(prefix), as_of, valid_at))) {
    out.insert_or_assign(text_of(row.key), text_of(row.value));
  }
  if (sees_staged(session, as_of)) {
    for (auto& [key, value] : staged_overlay_by_pass(session.staged, prefix, valid_at)) {
      out.insert_or_assign(key, std::move(value));
    }
  }
  // Empty values are removed only after the overlay, so a staged deletion has already replaced the
  // stored row it shadows, and a staged write restores a stored deletion.
  std::erase_if(out, [](const auto& entry) { return entry.second.empty(); });
  return out;
}

Result<std::vector<sql::VisibleRow>> scan_visible_rows_by_pass(
    engine::Database& db, const sql::SqlSession& session, std::string_view table,
    std::optional<std::uint64_t> as_of, std::optional<std::uint64_t> valid_at) {
  const std::string prefix = sql::row_prefix(table);
  std::vector<sql::VisibleRow> rows;
  for (auto& [key, value] :
       NB_TRY(collect_visible_by_prefix_by_pass(db, session, prefix, as_of, valid_at))) {
    const std::string_view pk = std::string_view(key).substr(prefix.size());
    // One pk that is not valid UTF-8 fails the whole scan; the row is not skipped.
    if (!util::is_valid_utf8(pk)) {
      return fail(NimbrookError::sql_execution("row key contains non-utf8 pk"));
    }
    rows.push_back(sql::VisibleRow{std::string(pk), std::move(value)});
  }
  return rows;
}

}  // namespace nimbrook::test_support
