// The rows of a prefix scan without a heap block per row: every key and
// value is copied once into an `Arena`, and a row is a pair of views into
// it. Merging rows from several sources (memtables, table files, shards)
// moves the views, never the bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <vector>

#include "storage/arena.h"

namespace nimbrook::storage {

// One user key's newest visible version: views into an arena.
struct ScanRow {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
  std::uint64_t commit_ts = 0;
};

using ScanRowList = std::pmr::vector<ScanRow>;

// Rows in ascending key order together with the arena that holds their
// bytes and the list itself. Moving it keeps the views valid; it is never
// assigned, which would free the arena under the list it replaces.
struct ScanRows {
  explicit ScanRows(std::shared_ptr<ArenaBlockPool> pool = nullptr)
      : arena(std::make_unique<Arena>(std::move(pool))), rows(arena.get()) {}
  ScanRows(ScanRows&&) = default;
  ScanRows& operator=(ScanRows&&) = delete;

  std::unique_ptr<Arena> arena;  // declared first: it outlives `rows`
  // Arenas of rows read on other threads, which `rows` may view as well.
  std::vector<std::unique_ptr<Arena>> more_arenas;
  ScanRowList rows;
};

}  // namespace nimbrook::storage
