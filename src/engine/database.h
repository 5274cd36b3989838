// The storage facade: the one object through which the rest of the system
// reaches storage. `open` checks the configuration, loads or creates the
// manifest, opens every shard and starts its thread, starts the AI runtime
// when it is enabled, and starts the caller-thread write path with its
// group-commit thread. Keys route to shard `hash64(key) % shard_count`.
// Every method may be called from any thread. Memory that runs short fails
// the one call that met it with OutOfMemory and leaves the database as it
// was: a put is then neither visible nor in the log, unless only a flush it
// started failed (as for any flush error). A shard whose thread has ended
// makes every later call that needs it fail with Io, saying why and that the
// database must be reopened.
// Destroying the Database closes it (see ~Database for the order).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config.h"
#include "engine/ai_runtime_control.h"
#include "engine/storage_stats.h"
#include "error.h"
#include "storage/scan_rows.h"

namespace nimbrook::util {
class WorkerPool;
}  // namespace nimbrook::util

namespace nimbrook::engine {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct PrefixScanRow {
  Bytes key;
  Bytes value;
  std::uint64_t commit_ts = 0;
  bool operator==(const PrefixScanRow&) const = default;
};

// One write of `Database::put_many`: the arguments of `put`, borrowed.
struct PutItem {
  ByteView key;
  ByteView value;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
  std::optional<std::uint64_t> opt_b;
};

struct GetExplain {
  std::uint64_t shard_id = 0;
  std::optional<bool> bloom_hit;
  std::optional<std::uint64_t> sstable_block;
  std::uint64_t commit_ts_used = 0;
};

class DatabaseImpl;

class Database {
 public:
  // Opens (creating if needed) the database at `path`. A relative path is
  // resolved once, against the working directory of this call: `root()` is
  // absolute and the database stays there whatever the working directory
  // becomes. Only one Database may have a directory open at a time, across
  // processes. With `ai_runtime_enabled` the open starts the AI runtime
  // through `start_ai_runtime` (see ai_runtime_control.h) and fails with
  // FeatureNotEnabled when none is given.
  [[nodiscard]] static Result<std::unique_ptr<Database>> open(
      const std::string& path, Config config, const AiRuntimeStarter& start_ai_runtime = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Writes one version valid in [valid_from, valid_to); returns its commit
  // timestamp. A flush error can be returned for a write that is stored.
  [[nodiscard]] Result<std::uint64_t> put(ByteView key, Bytes value, std::uint64_t valid_from,
                                          std::uint64_t valid_to,
                                          std::optional<std::uint64_t> opt_b = std::nullopt);
  // Writes the items in order, each exactly as `put` would (the same path,
  // commit timestamp and effects), without a call and a copy of the value
  // per item; returns their commit timestamps in item order. Stops at the
  // first item that fails and returns its error: the items before it stay
  // written. Unlike a shard's write batch it is no unit of its own: a
  // reader may see any prefix of the items.
  [[nodiscard]] Result<std::vector<std::uint64_t>> put_many(std::span<const PutItem> items);
  // The newest version committed at or before `as_of` (default: the shard's
  // latest visible) whose interval holds `valid_at` (default: any).
  [[nodiscard]] Result<std::optional<Bytes>> get(ByteView key,
                                                 std::optional<std::uint64_t> as_of = std::nullopt,
                                                 std::optional<std::uint64_t> valid_at = std::nullopt);
  // Visible rows of every key starting with `prefix`, merged over all shards
  // in key order, at most `limit` of them.
  [[nodiscard]] Result<std::vector<PrefixScanRow>> scan_prefix(
      ByteView prefix, std::optional<std::uint64_t> as_of = std::nullopt,
      std::optional<std::uint64_t> valid_at = std::nullopt,
      std::optional<std::uint64_t> limit = std::nullopt);
  // The same rows as views into bytes the result owns: each key and value is
  // copied once, out of the memtable or table block it was read from. A
  // scan that may be large (a table's rows, a caller's prefix) first sizes
  // up what it would read and reads the shards side by side when that is
  // enough (set_split_scan_bytes); small ones, such as the catalog's, skip
  // the sizing and read them in turn.
  [[nodiscard]] Result<storage::ScanRows> scan_prefix_rows(
      ByteView prefix, std::optional<std::uint64_t> as_of = std::nullopt,
      std::optional<std::uint64_t> valid_at = std::nullopt,
      std::optional<std::uint64_t> limit = std::nullopt, bool may_be_large = false);
  // Scans that may be large and would read at least `bytes` (of the
  // memtables and the table blocks that may hold the prefix, over all
  // shards) read the shards side by side on worker threads; others read
  // them one after another. Either way the rows, errors and counters are
  // the same. For tests and benchmarks.
  void set_split_scan_bytes(std::uint64_t bytes);
  // The threads a large scan reads shards on; between scans, other work of
  // a caller can share them (util::visit_in_parts).
  util::WorkerPool& worker_pool();
  [[nodiscard]] Result<GetExplain> explain_get(ByteView key,
                                               std::optional<std::uint64_t> as_of = std::nullopt,
                                               std::optional<std::uint64_t> valid_at = std::nullopt);
  [[nodiscard]] Result<DatabaseStats> stats();

  // Io when called in a process forked after the open: a child inherits a
  // copy of the database without its threads, and every method refuses to
  // use it (dropping it in the child leaves it untouched). Every method
  // checks this first; the Python module also checks it before anything else.
  [[nodiscard]] Status check_owner_process() const;

  const Config& config() const;
  const std::string& root() const;

 private:
  explicit Database(std::unique_ptr<DatabaseImpl> impl);
  // `open` without the conversion of an allocation failure.
  [[nodiscard]] static Result<std::unique_ptr<Database>> open_unguarded(
      const std::string& path, Config config, const AiRuntimeStarter& start_ai_runtime);
  std::unique_ptr<DatabaseImpl> impl_;
};

}  // namespace nimbrook::engine
