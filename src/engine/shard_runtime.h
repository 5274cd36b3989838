// The thread that owns one shard: its log, its memtables, its table files
// and its record in the shared manifest. Work arrives as ShardCommand
// messages; readers use the ShardReadHandle instead (shard_read.h).
//
// Flush and the caller-thread path. A flush seals the active memtable under
// the shard's commit mutex and, in the same critical section, holds the
// queue of caller-thread frames in the shard's log and takes the frames
// queued so far: exactly the frames of writes in the sealed memtable, since
// caller-thread writes insert and queue under that mutex too. It appends
// those frames itself, writes the table files, persists the manifest, then
// truncates the log and releases the queue, before any compaction. Frames of
// writes made after the seal stay queued until the truncation is done, so it
// never removes a write that is in no table file.
//
// Write order. Every append this thread makes (a put, a batch, the frames a
// flush took) goes through the log, which writes the frames callers queued
// earlier ahead of it (wal.h): the log never holds a write without every
// write acknowledged before it on this shard.
//
// A failed log. Once a write or sync of the log has failed (on this thread
// or the group-commit thread), acknowledged writes may be missing from it;
// the `Wal` remembers the failure until it is truncated. The caller-thread
// path then declines, and before this thread acknowledges another write it
// flushes: every acknowledged write is in a memtable, so the flush puts them
// all in table files and empties the log, which ends the failure. A flush
// that cannot finish (the disk still refuses) goes on in spite of a failing
// log, and when it fails the write is refused with Io. Closing settles a
// failed log the same way and logs at error level when it cannot.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "engine/shard_command.h"
#include "engine/shard_read.h"
#include "engine/shard_shared.h"
#include "error.h"
#include "hasher.h"
#include "storage/manifest.h"
#include "storage/wal.h"
#include "util/channel.h"

namespace nimbrook::engine {

// The one manifest of a database, shared by every shard behind one mutex.
struct ManifestHandle {
  explicit ManifestHandle(storage::Manifest m) : manifest(std::move(m)) {}
  std::mutex mu;
  storage::Manifest manifest;  // guarded by mu
};

struct ShardOpenArgs {
  std::string root;
  std::uint64_t shard_id = 0;
  Config config;
  std::shared_ptr<const Hasher> hasher;
  std::shared_ptr<ManifestHandle> manifest;
  storage::ManifestShardState record;  // this shard's record, copied under the manifest mutex
  std::shared_ptr<storage::BlockCache> block_cache;
  std::shared_ptr<storage::IndexCache> index_cache;
  // Where the shard's memtables take their memory from and give it back
  // (none: each memtable allocates its own).
  std::shared_ptr<storage::ArenaBlockPool> memtable_pool;
};

class ShardRuntime {
 public:
  // Opens the shard: its directory and log file (created if missing), its
  // levels from the manifest record, the log replayed into a fresh memtable
  // (a torn tail cut off), commit timestamps resumed above everything seen.
  [[nodiscard]] static Result<std::unique_ptr<ShardRuntime>> open(ShardOpenArgs args);

  // The thread body: handles commands until Shutdown or until every sender
  // is gone. A command that meets an exception it cannot turn into its own
  // failure (memory running short never is one) ends the thread, which then
  // leaves the reason in `ShardShared::ended_because`.
  void run(util::Receiver<ShardCommand> commands);

  ShardReadHandle read_handle() const { return ShardReadHandle(shared_); }
  std::shared_ptr<ShardShared> shared() const { return shared_; }
  std::shared_ptr<storage::Wal> wal() const { return wal_; }
  std::string wal_path() const { return wal_->path(); }

  // The steps of the loop, public for tests that drive a shard directly.
  void handle(ShardCommand& command, bool& stop);
  [[nodiscard]] Status flush_active_memtable();
  [[nodiscard]] Status persist_manifest_state();
  [[nodiscard]] Status maybe_compact();
  const ShardStats& stats() const { return stats_; }

 private:
  explicit ShardRuntime(ShardOpenArgs args);

  // Records why the thread stops taking commands (see run) and logs it.
  void end_because(std::exception_ptr thrown) noexcept;
  // What a write that ran short of memory could not do, for its error.
  std::string describe_write(std::size_t count, std::size_t key_bytes,
                             std::size_t value_bytes) const;
  // Each command's reply is its outcome; memory that runs short fails that
  // command alone, with OutOfMemory, and leaves the write unlogged and
  // invisible unless only a flush that followed it failed. An error that
  // comes after the write is logged and in the memtable (`stored` set by
  // the apply step) is marked `write_stored`.
  void handle_put(PutCommand& put);
  [[nodiscard]] Result<std::uint64_t> apply_put(PutCommand& put, bool& stored);
  // The risk record of a committed put, when it scores high enough; left out
  // when memory is short. REQUIRES: commit_mu held.
  void add_inline_risk_record(const PutCommand& put, std::uint64_t ts);
  // Tells the subscribers of a committed put; memory running short costs
  // them this change and nothing else.
  void announce(const PutCommand& put, std::uint64_t ts);
  // When the log has failed, flushes so that every acknowledged write is in
  // a table file and the log is empty again. Io when that is not possible.
  [[nodiscard]] Status settle_failed_log();
  void consume_timestamps(std::size_t count);
  void handle_put_batch(PutBatchCommand& batch);
  [[nodiscard]] Result<std::vector<std::uint64_t>> apply_put_batch(PutBatchCommand& batch,
                                                                   bool& stored);
  // flush_active_memtable's work, which may throw std::bad_alloc.
  [[nodiscard]] Status seal_and_flush();
  // Flushes when the active memtable has reached its limit, otherwise notes
  // the watermark in the in-memory manifest.
  [[nodiscard]] Status after_write();
  void notify_prefix_subscribers(const ChangeEvent& event);
  std::uint64_t last_commit_ts();
  // Writes one sealed memtable to a new level-0 table file and moves it
  // from the sealed list into level 0.
  [[nodiscard]] Status flush_sealed(const std::shared_ptr<const storage::Memtable>& memtable);
  // Flushes every sealed memtable, persists the manifest and truncates the
  // log; true when a memtable was flushed. With no sealed memtable it does
  // nothing unless the log has failed (then it persists and truncates).
  [[nodiscard]] Result<bool> flush_sealed_and_empty_log();
  [[nodiscard]] Status build_table(const std::string& path, const storage::Memtable& memtable);

  std::string dir_;
  std::shared_ptr<storage::Wal> wal_;
  std::vector<Subscriber> subscribers_;
  Config config_;
  std::shared_ptr<ManifestHandle> manifest_;
  std::shared_ptr<ShardShared> shared_;
  std::uint64_t shard_id_;
  ShardStats stats_;
  // Files compaction took out of the levels, deleted after the next
  // successful manifest save.
  std::vector<std::string> pending_obsolete_;
};

}  // namespace nimbrook::engine
