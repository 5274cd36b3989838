// Small pieces the torture runs share.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "config.h"
#include "engine/database.h"
#include "sql/exec/sql_result.h"
#include "util/json_reader.h"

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

// The "pk" of each row of a SELECT pk result.
inline std::set<std::string> selected_pks(const sql::SqlResult& result) {
  std::set<std::string> pks;
  if (const auto* rows = result.get_if<sql::SqlResult::Rows>()) {
    for (const std::string& row : rows->rows) {
      auto parsed = util::parse_json(row, util::DuplicateKeys::Reject);
      if (parsed && parsed->is_object() && parsed->contains("pk") && (*parsed)["pk"].is_string()) {
        pks.insert((*parsed)["pk"].get<std::string>());
      }
    }
  }
  return pks;
}

}  // namespace nimbrook::torture
