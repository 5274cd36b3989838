/*
 * Checks a configuration against fixed lower bounds and the shard limit. It returns InvalidConfig
 * for the first rule that fails, in the order the rules are written.
 */
#include "config.h"

#include <string>
#include <utility>

namespace nimbrook {

Status Config::validate() const {
  auto refuse = [](std::string text) {
    return fail(NimbrookError::invalid_config(std::move(text)));
  };
  if (wal_fsync_every_n_records == 0) return refuse("wal_fsync_every_n_records must be > 0");
  // The bounds are inclusive: 1024 passes and 1023 fails.
  if (memtable_max_bytes < 1024) return refuse("memtable_max_bytes must be >= 1024");
  if (sstable_block_bytes < 512) return refuse("sstable_block_bytes must be >= 512");
  if (bloom_bits_per_key < 4) return refuse("bloom_bits_per_key must be >= 4");
  if (shard_count == 0) return refuse("shard_count must be > 0");
  if (shard_count > kMaxShardCount) {
    return refuse("shard_count must be <= " + std::to_string(kMaxShardCount));
  }
  if (compaction_l0_threshold == 0) return refuse("compaction_l0_threshold must be > 0");
  if (compaction_max_levels < 2) return refuse("compaction_max_levels must be >= 2");
  // The batch window and batch size are only checked when the runtime is on, so zero values pass
  // while it is off.
  if (ai_runtime_enabled) {
    if (ai_batch_window_ms == 0) return refuse("ai_batch_window_ms must be > 0");
    if (ai_batch_max_events == 0) return refuse("ai_batch_max_events must be > 0");
  }
  return {};
}

}  // namespace nimbrook
