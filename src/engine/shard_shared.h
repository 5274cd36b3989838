// The state of one shard that its thread shares with readers and with the
// caller-thread write path.
//
// Locks (each taken alone unless stated): `sealed_mu` over the sealed
// memtables, `active_mu` over the active memtable, `levels_mu` over the
// levels. A flush holds `active_mu` and then `sealed_mu` together. A point
// read takes the block cache's own mutex inside `levels_mu`.
//
// Commit order: `commit_mu` serialises every assignment of a commit
// timestamp with the insert that uses it, for both writers of the shard (the
// shard thread and caller threads). Under it `last_issued_ts` only grows, so
// timestamps are unique and strictly increasing per shard, and
// `visible_commit_ts` is published only after the insert of that timestamp,
// so a reader at as_of = visible sees every write at or below it.
// Every change of `active` (insert, seal) is made under commit_mu as well as
// active_mu, so a holder of commit_mu may read `active` without active_mu.
// Lock order: commit_mu, then active_mu, then sealed_mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hasher.h"
#include "storage/block_cache.h"
#include "storage/index_cache.h"
#include "storage/level_manager.h"
#include "storage/memtable.h"

namespace nimbrook::engine {

struct ShardShared {
  mutable std::shared_mutex sealed_mu;
  // Oldest first: memtables moved out of `active` whose table file is not yet
  // in level 0 (one while a flush runs; more after a failed flush).
  std::vector<std::shared_ptr<const storage::Memtable>> sealed;

  std::shared_ptr<const Hasher> hasher;

  mutable std::shared_mutex active_mu;
  storage::Memtable active;

  // Whether the active memtable has reached `max_bytes` and must be flushed
  // before more writes go in. Takes `active_mu` shared.
  bool active_full(std::uint64_t max_bytes) const {
    std::shared_lock lock(active_mu);
    return active_full_locked(max_bytes);
  }
  // As above. REQUIRES: commit_mu or active_mu held.
  bool active_full_locked(std::uint64_t max_bytes) const {
    return active.approx_bytes() >= max_bytes;
  }

  mutable std::shared_mutex levels_mu;
  std::unique_ptr<storage::LevelManager> levels;

  // The highest commit timestamp readers may see; the default as_of.
  std::atomic<std::uint64_t> visible_commit_ts{0};

  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> bloom_negatives{0};
  std::atomic<std::uint64_t> block_reads{0};

  std::shared_ptr<storage::BlockCache> block_cache;
  std::shared_ptr<storage::IndexCache> index_cache;

  // Set once a subscriber registers; never cleared. Caller-thread writes
  // decline from then on, so that every put is announced.
  std::atomic<bool> has_subscribers{false};

  // Why the shard's thread ended before the database closed (it handles no
  // command any more); empty while it runs. Written once, by the thread.
  mutable std::mutex ended_mu;
  std::string ended_because;  // guarded by ended_mu
  // Set once that thread has ended: with nobody left to flush the shard,
  // caller-thread writes decline from then on, and so fail as every write
  // of the shard does.
  std::atomic<bool> thread_ended{false};

  std::mutex commit_mu;
  std::uint64_t last_issued_ts = 0;  // guarded by commit_mu

  // The next timestamp after `last_issued_ts`, saturating at the largest u64.
  // REQUIRES: commit_mu held.
  std::uint64_t issue_ts_locked() {
    if (last_issued_ts != UINT64_MAX) ++last_issued_ts;
    return last_issued_ts;
  }
};

}  // namespace nimbrook::engine
