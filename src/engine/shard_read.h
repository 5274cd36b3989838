// Reads of one shard on the caller's thread, without its shard thread: the
// active memtable, then the sealed memtables, then the table files of every
// level, each under its own readers-writer lock. Any number of threads may
// read at once, concurrently with the shard's writers.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "engine/shard_shared.h"
#include "error.h"
#include "storage/scan_rows.h"

namespace nimbrook::engine {

struct GetOutcome {
  // Index of the first data block examined by the first table file probed.
  std::optional<std::uint64_t> sstable_block;
  std::optional<std::vector<std::uint8_t>> value;
  std::uint64_t commit_ts_used = 0;  // the as_of the read used
  // The first probed table file's bloom answer; absent without table files.
  std::optional<bool> bloom_hit;
};

// One row of a shard's prefix scan: key, value and commit timestamp, as
// views into the arena the scan was given.
using PrefixScanResultRow = storage::ScanRow;

class ShardReadHandle {
 public:
  explicit ShardReadHandle(std::shared_ptr<ShardShared> shared) : shared_(std::move(shared)) {}

  // The newest version of `key` committed at or before `as_of` (default: the
  // shard's visible timestamp) and valid at `valid_at` (default: any).
  [[nodiscard]] Result<GetOutcome> get(std::span<const std::uint8_t> key,
                                       std::optional<std::uint64_t> as_of,
                                       std::optional<std::uint64_t> valid_at) const;
  // The same for a caller that has hashed the key already (to route it):
  // `key_hash` must be the shard hasher's hash64 of `key`.
  [[nodiscard]] Result<GetOutcome> get(std::span<const std::uint8_t> key, std::uint64_t key_hash,
                                       std::optional<std::uint64_t> as_of,
                                       std::optional<std::uint64_t> valid_at) const;

  // The newest visible version of every key beginning with `prefix`, in key
  // order, at most `limit` rows; their bytes and the list live in `arena`.
  // A limit of 0 returns nothing and counts no read.
  [[nodiscard]] Result<std::pmr::vector<PrefixScanResultRow>> scan_prefix(
      std::span<const std::uint8_t> prefix, std::optional<std::uint64_t> as_of,
      std::optional<std::uint64_t> valid_at, std::optional<std::uint64_t> limit,
      storage::Arena& arena) const;
  // The two halves of scan_prefix with a limit other than 0, for a caller
  // that decides after the rows are read whether the scan counts: the rows,
  // without counting; counting one scan.
  [[nodiscard]] Result<std::pmr::vector<PrefixScanResultRow>> collect_prefix(
      std::span<const std::uint8_t> prefix, std::optional<std::uint64_t> as_of,
      std::optional<std::uint64_t> valid_at, std::optional<std::uint64_t> limit,
      storage::Arena& arena) const;
  void count_scan() const;

  // About how many bytes a scan of `prefix` reads, counted no further than
  // `cap`: the memtables' entries in the prefix's range and the stored
  // bytes of the table blocks that may hold some of them.
  std::uint64_t scan_bytes_estimate(std::span<const std::uint8_t> prefix, std::uint64_t cap) const;

  const ShardShared& shared() const { return *shared_; }

 private:
  std::shared_ptr<ShardShared> shared_;
};

}  // namespace nimbrook::engine
