// Helpers shared by the engine tests.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "config.h"

namespace nimbrook {

inline std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string str(std::span<const std::uint8_t> v) { return {v.begin(), v.end()}; }

inline constexpr std::uint64_t kForever = UINT64_MAX;

// A configuration that makes flushes and compactions happen after a few writes.
inline Config tiny_config(std::uint64_t shards = 2) {
  Config c;
  c.shard_count = shards;
  c.memtable_max_bytes = 1024;
  c.sstable_block_bytes = 512;
  c.compaction_l0_threshold = 2;
  c.compaction_level_base_bytes = 4096;
  c.compaction_target_file_bytes = 8192;
  return c;
}

}  // namespace nimbrook
