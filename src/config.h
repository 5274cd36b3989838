// The configuration of one open database. Built once per open, checked by
// `validate` before anything touches the disk, then copied by value into
// every consumer (shards, the caller-thread write path, the AI runtime).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"

namespace nimbrook {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Shards of a database opened without a configured count.
inline constexpr std::uint64_t kDefaultShardCount = 4;
// The most shards one database may have. Each shard is a thread with its own
// log, opened and closed one after another while the caller waits (under
// Python's interpreter lock): 1024 open in about a second on a loaded
// 8-core machine, while tens of thousands did not open in minutes.
inline constexpr std::uint64_t kMaxShardCount = 1024;

struct Config {
  std::optional<std::string> llm_model_path;
  std::uint64_t wal_fsync_every_n_records = 128;
  std::uint64_t memtable_max_bytes = 4 * kMiB;
  std::uint64_t sstable_block_bytes = 16384;
  std::uint64_t bloom_bits_per_key = 10;
  std::uint64_t shard_count = kDefaultShardCount;
  std::uint64_t ai_batch_window_ms = 20;
  std::uint64_t ai_batch_max_events = 16;
  std::uint64_t compaction_l0_threshold = 8;
  std::uint64_t compaction_level_base_bytes = 10 * kMiB;
  std::uint64_t compaction_level_multiplier = 10;
  std::uint64_t compaction_max_levels = 7;
  std::uint64_t compaction_target_file_bytes = 64 * kMiB;
  std::uint64_t block_cache_bytes = 32 * kMiB;
  std::uint64_t index_cache_entries = 1024;
  std::uint64_t group_commit_interval_us = 1000;
  std::uint64_t llm_max_tokens = 256;
  bool ai_runtime_enabled = false;
  bool inline_risk_scoring = false;
  bool group_commit_enabled = true;

  // Success, or the first failing rule as InvalidConfig.
  [[nodiscard]] Status validate() const;
  // A deep copy; every consumer keeps its own.
  Config clone() const { return *this; }
};

}  // namespace nimbrook
