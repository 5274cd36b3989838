/*
 * Reads and writes keys for the SQL layer as a session sees them. Inside a transaction, writes are
 * staged in the session, and reads without AS OF check the newest staged write of a key before the
 * database. An empty value stands for a deleted key in both places. apply_oldest_staged applies
 * staged writes from the oldest, batching plain puts. A remerging put is applied alone under a
 * striped per-database mutex, so its read, merge and write do not interleave with another remerge
 * on that stripe. Prefix reads merge a stored scan with the staged overlay in key order.
 */
#include "sql/exec/session.h"

#include <array>
#include <functional>

#include "sql/exec/keyspace.h"
#include "storage/byte_order.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace {

engine::Bytes to_bytes(std::string_view s) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  return engine::Bytes(data, data + s.size());
}
std::string to_string(const engine::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
engine::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The stripe comes from the database's address, so a database keeps its stripe while it stays at
// that address. Different databases can share a stripe and then wait on each other.
std::size_t facet_upkeep_stripe(const engine::Database& db) {
  return std::hash<const void*>{}(&db) % kFacetUpkeepStripes;
}

std::mutex& facet_upkeep_mutex(const engine::Database& db) {
  static std::array<std::mutex, kFacetUpkeepStripes> stripes;
  return stripes[facet_upkeep_stripe(db)];
}

Result<std::optional<std::uint64_t>> write_put(engine::Database& db, SqlSession& session,
                                               std::string_view key, std::string value) {
  return write_facet_put(db, session, key, std::move(value), nullptr);
}

Result<std::optional<std::uint64_t>> write_facet_put(engine::Database& db, SqlSession& session,
                                                     std::string_view key, std::string value,
                                                     Remerge remerge) {
  // Inside a transaction the put is only recorded, and no write result is returned. Outside one,
  // the value goes straight to the database.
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
  // The lock covers both the read and the write, so two remerges on the same stripe cannot both
  // merge against the same stored value.
  std::lock_guard lock(facet_upkeep_mutex(db));
  const std::optional<engine::Bytes> stored = NB_TRY(db.get(view_of(put.key)));
  std::optional<std::string> stored_text;
  // A stored empty value reaches remerge as an empty string, not as none.
  if (stored) stored_text = to_string(*stored);
  std::string merged = NB_TRY(put.remerge(stored_text));
  return db.put(view_of(put.key), to_bytes(merged), put.valid_from, put.valid_to, put.opt_b);
}

Result<std::uint64_t> apply_oldest_staged(engine::Database& db, StagedWrites& staged) {
  // Requires at least one staged write. A remerging put is applied on its own, and plain puts are
  // taken while they last, up to kMaxRun. So staged [p, p, r, p] is applied over three calls as
  // [p, p], then r, then p, keeping the staged order.
  if (staged.front().remerge) return apply_pending_put(db, staged.take_front());
  // Bounded, so that a large COMMIT holds one more copy of few writes only.
  constexpr std::size_t kMaxRun = 512;
  std::vector<PendingPut> run;
  while (!staged.empty() && !staged.front().remerge && run.size() < kMaxRun) {
    run.push_back(staged.take_front());
  }
  // The items only view the strings held in run, so run must outlive put_many. The run is never
  // empty here, so back() is the result of its last write.
  std::vector<engine::PutItem> items;
  items.reserve(run.size());
  for (const PendingPut& put : run) {
    items.push_back({view_of(put.key), view_of(put.value), put.valid_from, put.valid_to, put.opt_b});
  }
  return NB_TRY(db.put_many(items)).back();
}

Result<std::optional<std::string>> read_live_key(engine::Database& db, const SqlSession& session,
                                                 std::string_view key,
                                                 std::optional<std::uint64_t> as_of,
                                                 std::optional<std::uint64_t> valid_at) {
  // Staged writes are seen only by reads at the latest system time inside a transaction. A staged
  // empty value hides any stored row under that key.
  if (!as_of && session.in_transaction) {
    const PendingPut* staged = session.staged.find_newest(key, valid_at);
    if (staged != nullptr) {
      if (staged->value.empty()) return std::nullopt;
      return staged->value;
    }
  }
  const std::optional<engine::Bytes> stored = NB_TRY(db.get(view_of(key), as_of, valid_at));
  if (!stored || stored->empty()) return std::nullopt;
  return to_string(*stored);
}

namespace {

std::string_view text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Calls `emit(key, value)` for every live key starting with `prefix`, in
// ascending byte order: the `stored` rows of a scan of the prefix, overlaid
// with the newest staged write of each key when the read sees staged
// writes. A later stored row of the same key replaces an earlier one;
// tombstones are left out. Stops at the first error of `emit` and returns it.
template <class Emit>
Status visit_live(const storage::ScanRowList& stored, const SqlSession& session,
                  std::string_view prefix, std::optional<std::uint64_t> as_of,
                  std::optional<std::uint64_t> valid_at, Emit emit) {
  // The merge below expects the overlay in ascending key order, the same order as the stored rows.
  std::vector<const PendingPut*> overlay;
  if (!as_of && session.in_transaction) {
    session.staged.for_each_newest_with_prefix(
        prefix, valid_at, [&overlay](const PendingPut& put) { overlay.push_back(&put); });
  }
  auto emit_live = [&emit](std::string_view key, std::string_view value) -> Status {
    if (value.empty()) return {};
    return emit(key, value);
  };
  // This is a two-pointer merge. With stored keys a, c and staged keys b, c, it emits a from
  // storage, then b from staging, then the staged c in place of the stored c.
  std::size_t next_staged = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::string_view key = text_of(stored[i].key);
    // Rows come sorted by key; of a repeated key the last one counts.
    if (i + 1 < stored.size() && storage::bytes_equal(stored[i + 1].key, stored[i].key)) continue;
    for (; next_staged < overlay.size() && overlay[next_staged]->key < key; ++next_staged) {
      NB_TRY(emit_live(overlay[next_staged]->key, overlay[next_staged]->value));
    }
    if (next_staged < overlay.size() && overlay[next_staged]->key == key) {
      NB_TRY(emit_live(key, overlay[next_staged++]->value));
      continue;
    }
    NB_TRY(emit_live(key, text_of(stored[i].value)));
  }
  // Staged keys past the last stored key are emitted here.
  for (; next_staged < overlay.size(); ++next_staged) {
    NB_TRY(emit_live(overlay[next_staged]->key, overlay[next_staged]->value));
  }
  return {};
}

}  // namespace

Result<std::map<std::string, std::string>> collect_visible_by_prefix(
    engine::Database& db, const SqlSession& session, std::string_view prefix,
    std::optional<std::uint64_t> as_of, std::optional<std::uint64_t> valid_at) {
  const storage::ScanRows stored = NB_TRY(db.scan_prefix_rows(view_of(prefix), as_of, valid_at));
  std::map<std::string, std::string> out;
  NB_TRY(visit_live(stored.rows, session, prefix, as_of, valid_at,
                    [&out](std::string_view key, std::string_view value) -> Status {
                      // Keys arrive in ascending order, so hinting at the end makes each insert
                      // amortised constant.
                      out.emplace_hint(out.end(), key, value);
                      return {};
                    }));
  return out;
}

Result<TableScan> scan_table(engine::Database& db, const SqlSession& session,
                             std::string_view table, std::optional<std::uint64_t> as_of,
                             std::optional<std::uint64_t> valid_at) {
  const std::string prefix = row_prefix(table);
  TableScan scan(NB_TRY(
      db.scan_prefix_rows(view_of(prefix), as_of, valid_at, std::nullopt, /*may_be_large=*/true)));
  scan.rows_.reserve(scan.stored_.rows.size());
  NB_TRY(visit_live(scan.stored_.rows, session, prefix, as_of, valid_at,
                    [&scan, &prefix](std::string_view key, std::string_view value) -> Status {
                      const std::string_view pk = key.substr(prefix.size());
                      // A pk that is not valid UTF-8 fails the whole scan.
                      if (!util::is_valid_utf8(pk)) {
                        return fail(NimbrookError::sql_execution("row key contains non-utf8 pk"));
                      }
                      // For a staged key, the view points into the session's staged write rather
                      // than the scan's bytes. The scan is therefore only usable while those
                      // staged writes stay in place.
                      scan.rows_.push_back(RowView{pk, value});
                      return {};
                    }));
  return scan;
}

Result<std::vector<VisibleRow>> scan_visible_rows(engine::Database& db, const SqlSession& session,
                                                  std::string_view table,
                                                  std::optional<std::uint64_t> as_of,
                                                  std::optional<std::uint64_t> valid_at) {
  const TableScan scan = NB_TRY(scan_table(db, session, table, as_of, valid_at));
  std::vector<VisibleRow> rows;
  rows.reserve(scan.rows().size());
  // Copies each pk and document, so the result no longer depends on the scan or on the staged
  // writes.
  for (const RowView& row : scan.rows()) rows.push_back(VisibleRow{std::string(row.pk), std::string(row.doc)});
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
