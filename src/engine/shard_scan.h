// The table-file half of a shard's prefix scan over files that may be sound
// (SsTableReader): instead of reading whole files into an ordered map, one
// cursor per file reads only the prefix's range, judging each block it
// meets, and the files' rows are merged with the memtables' rows in key
// order, stopping at the limit. When every block of the files is sound
// (check_all_blocks, after the merge), the rows are the ones the map gives:
// per user key the newest visible version; on equal timestamps the
// memtables' row, then the earliest file's (level 0 first, each level in its
// order), then the first met in it. Otherwise they are not to be used (a
// block that is not sound ends its file's rows).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/shard_read.h"
#include "storage/memtable.h"
#include "storage/scan_rows.h"
#include "storage/sstable_reader.h"

namespace nimbrook::engine {

struct ScanRange {
  std::span<const std::uint8_t> prefix;
  std::optional<std::vector<std::uint8_t>> upper;  // exclusive; none: unbounded
  std::uint64_t as_of = 0;
  std::optional<std::uint64_t> valid_at;
  std::optional<std::uint64_t> limit;
};

// The rows of files are copied into `arena`, which also holds the result
// list; the memtables' rows are taken as they are (views that must outlive
// the result).
// REQUIRES: every file's index ascends; `memtable_rows` in key order.
storage::ScanRowList merge_sound_files(std::span<const storage::ScanRow> memtable_rows,
                                       std::span<const storage::SsTableReader* const> files,
                                       const ScanRange& range, storage::Arena& arena);

}  // namespace nimbrook::engine
