// The state of one `execute_sql` call and the small read and write
// operations through which every statement reaches storage, so that reads
// inside a transaction see the transaction's own writes.
//
// Outside a transaction `write_put` writes at once with the validity
// interval [0, u64 max) and opt_b 1; inside one it stages the write. Reads
// without an explicit `as_of` overlay the staged writes (the newest staged
// write of a key wins); reads with `as_of` see storage only. An empty value
// is a tombstone: no read here returns one as a live value.
//
// A SqlSession belongs to one call on one thread and is never shared.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/catalog.h"
#include "sql/exec/question_answerer.h"
#include "sql/exec/staged_writes.h"

namespace nimbrook::sql {

struct SqlSession {
  StagedWrites staged;  // staging order, oldest first, indexed by key
  bool in_transaction = false;
  // What ASK statements of this call ask (see question_answerer.h); not
  // owned; null when the call has no model engine behind it.
  const QuestionAnswerer* answerer = nullptr;
};

// The mutex that serialises full-text and time-series upkeep (a read of a
// whole record followed by a write of it) on one database, so that
// concurrent SQL calls never lose posting entries or data points. Distinct
// databases may share a mutex; that only costs contention.
std::mutex& facet_upkeep_mutex(const engine::Database& db);
// Which of the kFacetUpkeepStripes mutexes serves `db`.
inline constexpr std::size_t kFacetUpkeepStripes = 64;
std::size_t facet_upkeep_stripe(const engine::Database& db);

// Stages the write (returns absent) or writes it at once (returns its
// commit timestamp).
[[nodiscard]] Result<std::optional<std::uint64_t>> write_put(engine::Database& db,
                                                             SqlSession& session,
                                                             std::string_view key,
                                                             std::string value);
// As write_put, for a facet record computed by a read-modify-write.
// REQUIRES: the caller holds facet_upkeep_mutex(db) across the read and
// this call. Staged inside a transaction with `remerge`, which COMMIT runs
// against the then stored value under the same mutex.
[[nodiscard]] Result<std::optional<std::uint64_t>> write_facet_put(engine::Database& db,
                                                                   SqlSession& session,
                                                                   std::string_view key,
                                                                   std::string value,
                                                                   Remerge remerge);

// Applies one staged write to storage (the COMMIT step); returns its commit
// timestamp.
[[nodiscard]] Result<std::uint64_t> apply_pending_put(engine::Database& db, PendingPut put);
// Takes the oldest staged writes off `staged` and applies them in order, as
// apply_pending_put would one by one: a facet write alone, or a run of
// plain writes in one Database::put_many. Returns the commit timestamp of
// the last; on a failure the writes before it stay applied.
// REQUIRES: !staged.empty().
[[nodiscard]] Result<std::uint64_t> apply_oldest_staged(engine::Database& db, StagedWrites& staged);

// The live value of `key`, or absent (no key, or a tombstone).
[[nodiscard]] Result<std::optional<std::string>> read_live_key(
    engine::Database& db, const SqlSession& session, std::string_view key,
    std::optional<std::uint64_t> as_of = std::nullopt,
    std::optional<std::uint64_t> valid_at = std::nullopt);

// Every live key starting with `prefix`, in ascending byte order of keys.
[[nodiscard]] Result<std::map<std::string, std::string>> collect_visible_by_prefix(
    engine::Database& db, const SqlSession& session, std::string_view prefix,
    std::optional<std::uint64_t> as_of = std::nullopt,
    std::optional<std::uint64_t> valid_at = std::nullopt);

// The live rows of a table as one scan saw them, in key order, as views
// into the scan's own memory and into the session's staged writes: the
// session must stage nothing while the rows are read.
class TableScan {
 public:
  // The rows; a reader may filter, sort and cut them in place.
  std::pmr::vector<RowView>& rows() { return rows_; }
  std::span<const RowView> rows() const { return rows_; }

 private:
  friend Result<TableScan> scan_table(engine::Database&, const SqlSession&, std::string_view,
                                      std::optional<std::uint64_t>, std::optional<std::uint64_t>);
  explicit TableScan(storage::ScanRows stored)
      : stored_(std::move(stored)), rows_(stored_.arena.get()) {}

  storage::ScanRows stored_;
  std::pmr::vector<RowView> rows_;  // in stored_'s arena
};

// The live rows of `table` in key order. Fails with "row key contains
// non-utf8 pk" for a key whose pk part is not UTF-8.
[[nodiscard]] Result<TableScan> scan_table(engine::Database& db, const SqlSession& session,
                                           std::string_view table,
                                           std::optional<std::uint64_t> as_of = std::nullopt,
                                           std::optional<std::uint64_t> valid_at = std::nullopt);
// The same rows as owned copies.
[[nodiscard]] Result<std::vector<VisibleRow>> scan_visible_rows(
    engine::Database& db, const SqlSession& session, std::string_view table,
    std::optional<std::uint64_t> as_of = std::nullopt,
    std::optional<std::uint64_t> valid_at = std::nullopt);

// The schema record of `table` as the session sees it; "table <t> does not
// exist" when absent, else the errors of parse_schema_metadata.
[[nodiscard]] Result<TableSchemaMetadata> load_table_schema(engine::Database& db,
                                                            const SqlSession& session,
                                                            std::string_view table);

}  // namespace nimbrook::sql
