// The block cache is filled on the read path, where memory may run short:
// an insert that cannot allocate (its table, its free list, a node) throws
// with the cache as it was, and every later call finds exactly what was
// cached.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "storage/lru_cache.h"
#include "torture/alloc_fault.h"

namespace nimbrook::storage {
namespace {

using torture::AllocCounted;
using torture::AllocExempt;
using torture::AllocFaultPlan;

Block block_of(std::uint64_t offset) {
  return std::make_shared<const std::vector<std::uint8_t>>(8, static_cast<std::uint8_t>(offset));
}

TEST(LruCacheAllocFailure, AnInsertThatRunsShortOfMemoryLeavesTheCacheWhole) {
  AllocExempt exempt;
  // Enough inserts to grow the table and the node slab several times, and
  // to evict (capacity 1,500 blocks of weight 1).
  constexpr std::uint64_t kInserts = 3000;
  constexpr std::uint64_t kCapacity = 1500;
  std::vector<Block> blocks;
  for (std::uint64_t i = 0; i < kInserts; ++i) blocks.push_back(block_of(i));
  LruCache cache(kCapacity);
  std::uint64_t refused = 0;
  for (std::uint64_t i = 0; i < kInserts; ++i) {
    // Every insert that allocates meets a shortage first, then is made again.
    torture::arm_alloc_faults(AllocFaultPlan{1, true});
    bool threw = false;
    {
      AllocCounted counted;
      try {
        cache.insert(1, i, blocks[i], 1);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    torture::disarm_alloc_faults();
    if (threw) {
      ++refused;
      // As before the insert: the newest blocks are there, this one is not.
      ASSERT_EQ(cache.get(1, i), nullptr) << i;
      for (std::uint64_t j = i > 8 ? i - 8 : 0; j < i; ++j) ASSERT_EQ(cache.get(1, j), blocks[j]);
      cache.insert(1, i, blocks[i], 1);
    }
    ASSERT_EQ(cache.get(1, i), blocks[i]) << i;
  }
  ASSERT_GT(refused, 2u) << "the table and the slab grew without meeting a shortage";
  // The newest blocks, exactly, intact.
  EXPECT_EQ(cache.size(), kCapacity);
  EXPECT_EQ(cache.used(), kCapacity);
  for (std::uint64_t i = 0; i < kInserts; ++i) {
    EXPECT_EQ(cache.get(1, i), i < kInserts - kCapacity ? nullptr : blocks[i]) << i;
  }
}

}  // namespace
}  // namespace nimbrook::storage
