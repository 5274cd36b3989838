#include "storage/block_buffer_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "storage/block_cache.h"
#include "storage/sstable_block.h"

namespace nimbrook::storage {
namespace {

constexpr std::size_t KiB = 1024;

TEST(BlockBufferPool, AGivenBufferServesTheNextTakeOfItsSizeOnly) {
  BlockBufferPool pool;
  std::uint8_t* a = pool.take(16 * KiB + 100);
  std::memset(a, 0x5a, 16 * KiB + 100);
  pool.give(a, 16 * KiB + 100);
  EXPECT_EQ(pool.idle_bytes(), 17 * KiB);  // sizes round up to whole KiB

  std::uint8_t* other = pool.take(32 * KiB);  // another size: fresh memory
  EXPECT_NE(other, a);
  std::uint8_t* same = pool.take(16 * KiB + 1000);  // the same rounded size
  EXPECT_EQ(same, a);
  EXPECT_EQ(pool.idle_bytes(), 0u);
  pool.give(same, 16 * KiB + 1000);
  pool.give(other, 32 * KiB);
  EXPECT_EQ(pool.mapped_bytes(), BlockBufferPool::kChunkBytes);
}

TEST(BlockBufferPool, TheRestOfAChunkServesSmallerSizes) {
  BlockBufferPool pool;
  std::vector<std::uint8_t*> big;
  for (int i = 0; i < 5; ++i) big.push_back(pool.take(400 * KiB));  // 2000 KiB of 2048
  EXPECT_EQ(pool.mapped_bytes(), BlockBufferPool::kChunkBytes);
  big.push_back(pool.take(400 * KiB));  // does not fit: a second chunk
  EXPECT_EQ(pool.mapped_bytes(), 2 * BlockBufferPool::kChunkBytes);

  std::uint8_t* tail = pool.take(48 * KiB);  // the first chunk's last 48 KiB
  EXPECT_EQ(tail, big[0] + 2000 * KiB);
  std::memset(tail, 1, 48 * KiB);
  EXPECT_EQ(pool.mapped_bytes(), 2 * BlockBufferPool::kChunkBytes);
  pool.give(tail, 48 * KiB);
  for (std::uint8_t* b : big) pool.give(b, 400 * KiB);
}

TEST(BlockBufferPool, IdleMemoryBeyondTheBoundIsReleasedAndStillReusable) {
  BlockBufferPool pool(64 * KiB);
  std::vector<std::uint8_t*> buffers;
  for (int i = 0; i < 8; ++i) {
    buffers.push_back(pool.take(16 * KiB));
    std::memset(buffers.back(), i, 16 * KiB);
  }
  for (std::uint8_t* b : buffers) pool.give(b, 16 * KiB);
  EXPECT_EQ(pool.idle_bytes(), 64 * KiB);  // four kept resident, four released

  std::set<std::uint8_t*> again;
  for (int i = 0; i < 8; ++i) {
    std::uint8_t* b = pool.take(16 * KiB);
    std::memset(b, 0xff, 16 * KiB);  // released pages come back on first touch
    again.insert(b);
  }
  EXPECT_EQ(again, std::set<std::uint8_t*>(buffers.begin(), buffers.end()));
  EXPECT_EQ(pool.idle_bytes(), 0u);
  EXPECT_EQ(pool.mapped_bytes(), BlockBufferPool::kChunkBytes);
  for (std::uint8_t* b : again) pool.give(b, 16 * KiB);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve more address space than any limit leaves
#else
constexpr bool kSanitized = false;
#endif

// Fails with bad_alloc when a chunk cannot be mapped, and hands out no byte twice after it.
void run_out_of_address_space() {
  BlockBufferPool pool;
  std::uint8_t* first = pool.take(400 * KiB);
  for (int i = 0; i < 4; ++i) pool.take(400 * KiB);  // 48 KiB of the chunk are left
  std::size_t vm_pages = 0;
  std::ifstream("/proc/self/statm") >> vm_pages;
  const rlim_t limit = vm_pages * 4096 + BlockBufferPool::kChunkBytes;  // less than a mapping needs
  const rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) std::exit(2);
  bool refused = false;
  try {
    pool.take(400 * KiB);
  } catch (const std::bad_alloc&) {
    refused = true;
  }
  if (!refused) std::exit(3);
  std::uint8_t* tail = pool.take(48 * KiB);
  if (tail != first + 2000 * KiB) std::exit(4);
  try {
    std::uint8_t* more = pool.take(16 * KiB);
    if (more >= tail && more < tail + 48 * KiB) std::exit(5);  // the tail handed out twice
  } catch (const std::bad_alloc&) {
  }
  std::exit(0);
}

TEST(BlockBufferPoolDeathTest, AChunkThatCannotBeMappedIsAnAllocationFailureAndLosesNoBuffer) {
  if (kSanitized) GTEST_SKIP() << "needs a build without sanitizers";
  EXPECT_EXIT(run_out_of_address_space(), testing::ExitedWithCode(0), "");
}

TEST(BlockBufferPool, LargeBuffersComeFromTheHeap) {
  BlockBufferPool pool;
  const std::size_t large = BlockBufferPool::kMaxPooledBytes + 1;
  std::uint8_t* b = pool.take(large);
  std::memset(b, 3, large);
  pool.give(b, large);
  EXPECT_EQ(pool.mapped_bytes(), 0u);
  EXPECT_EQ(pool.idle_bytes(), 0u);
}

TEST(BlockBufferPool, BuffersHeldAtOnceNeverOverlapAcrossThreads) {
  BlockBufferPool pool(32 * KiB);
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> corrupted(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::uint8_t*, std::size_t>> held;
      for (int i = 0; i < 2000; ++i) {
        const std::size_t size = (1 + (i * 7 + t) % 24) * KiB - 10;
        std::uint8_t* b = pool.take(size);
        std::memset(b, t + 1, size);
        held.emplace_back(b, size);
        if (held.size() > 16) {
          auto [old, old_size] = held.front();
          for (std::size_t k = 0; k < old_size; ++k) corrupted[t] += old[k] != t + 1;
          pool.give(old, old_size);
          held.erase(held.begin());
        }
      }
      for (auto [b, size] : held) pool.give(b, size);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(corrupted[t], 0) << "thread " << t;
}

TEST(BlockCache, DecodedBlocksOutliveTheCacheAndReturnTheirBuffersToItsPool) {
  auto cache = std::make_unique<BlockCache>(64 * KiB);
  std::weak_ptr<BlockBufferPool> pool = cache->buffers();
  std::shared_ptr<const DecodedBlock> kept;
  for (std::uint64_t offset = 0; offset < 64; ++offset) {
    auto block = std::make_shared<DecodedBlock>(16 * KiB + 20, cache->buffers());
    std::memset(block->data(), static_cast<int>(offset), 16 * KiB + 20);
    cache->insert(7, offset * 16 * KiB, block);
    if (offset == 0) kept = block;
  }
  // Three blocks fit at a time: evicted blocks hand their buffers on, so
  // the cache's memory stays within one chunk however many blocks pass.
  EXPECT_EQ(cache->size(), 3u);
  EXPECT_EQ(pool.lock()->mapped_bytes(), BlockBufferPool::kChunkBytes);
  cache.reset();
  ASSERT_FALSE(pool.expired());  // the block still held keeps the pool
  EXPECT_EQ(kept->bytes()[16 * KiB], 0);
  kept.reset();
  EXPECT_TRUE(pool.expired());
}

}  // namespace
}  // namespace nimbrook::storage
