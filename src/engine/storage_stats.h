// Counters of the storage work done since open: per shard (ShardStats) and
// summed over all shards (DatabaseStats, which adds the shard count).
#pragma once

#include <cstdint>

namespace nimbrook::engine {

struct ShardStats {
  std::uint64_t writes = 0;
  std::uint64_t reads = 0;
  std::uint64_t flushes = 0;
  std::uint64_t compactions = 0;
  std::uint64_t bloom_negatives = 0;
  std::uint64_t block_reads = 0;

  ShardStats& operator+=(const ShardStats& other) {
    writes += other.writes;
    reads += other.reads;
    flushes += other.flushes;
    compactions += other.compactions;
    bloom_negatives += other.bloom_negatives;
    block_reads += other.block_reads;
    return *this;
  }
};

struct DatabaseStats : ShardStats {
  std::uint64_t shard_count = 0;
};

}  // namespace nimbrook::engine
