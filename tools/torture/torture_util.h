// Small pieces the torture runs share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config.h"
#include "engine/database.h"

namespace nimbrook::torture {

inline engine::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text_of(const engine::Bytes& b) { return {b.begin(), b.end()}; }

// Two shards that flush every few writes and compact every few flushes.
inline Config compacting_config(bool group_commit, std::uint64_t memtable_max_bytes,
                                std::uint64_t fsync_every_n_records) {
  Config c;
  c.shard_count = 2;
  c.memtable_max_bytes = memtable_max_bytes;
  c.sstable_block_bytes = 512;
  c.compaction_l0_threshold = 2;
  c.compaction_level_base_bytes = 4096;
  c.compaction_target_file_bytes = 8192;
  c.wal_fsync_every_n_records = fsync_every_n_records;
  c.group_commit_enabled = group_commit;
  return c;
}

}  // namespace nimbrook::torture
