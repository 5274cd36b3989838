// The caller-thread write path: when a shard has never had a subscriber, its
// thread still runs and its active memtable is below `memtable_max_bytes`,
// a put is applied on the calling thread (timestamp, memtable insert) and
// its log frame is queued in the shard's log for its group-commit thread. The write is visible at once
// and durable after the next group sync. Before it returns, a put whose
// shard's oldest undurable write has waited longer than kMaxUnsyncedAge
// waits for that write to be synced (group_wal.h). The path never fails:
// when it declines, the put goes through the shard thread. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "config.h"
#include "engine/shard_shared.h"
#include "hasher.h"
#include "storage/wal.h"

namespace nimbrook::engine {

struct FastShardState {
  std::shared_ptr<ShardShared> shared;
  std::uint64_t memtable_max_bytes = 0;
  // The shard's log, which queues the frames; while it has failed, the path
  // declines (shard_runtime.h).
  std::shared_ptr<storage::Wal> wal;
};

class FastWritePath {
 public:
  FastWritePath(std::vector<FastShardState> shards, std::shared_ptr<const Hasher> hasher);

  // The commit timestamp when the path took the write, nothing when it declined.
  std::optional<std::uint64_t> try_fast_put(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> value,
                                            std::uint64_t valid_from, std::uint64_t valid_to,
                                            std::optional<std::uint64_t> opt_b);
  // The same for a caller that has hashed the key already (to route it):
  // `key_hash` must be the hasher's hash64 of `key`.
  std::optional<std::uint64_t> try_fast_put(std::span<const std::uint8_t> key,
                                            std::uint64_t key_hash,
                                            std::span<const std::uint8_t> value,
                                            std::uint64_t valid_from, std::uint64_t valid_to,
                                            std::optional<std::uint64_t> opt_b);

  void disable() { enabled_.store(false, std::memory_order_release); }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

 private:
  std::vector<FastShardState> shards_;
  std::shared_ptr<const Hasher> hasher_;
  std::atomic<bool> enabled_{true};
};

}  // namespace nimbrook::engine
