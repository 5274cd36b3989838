/*
 * Checks BlockCache, which holds shared byte blocks under a (file, offset) key and evicts the
 * least recently used ones to stay within a byte budget, and IndexCache, which bounds its entries
 * by count instead. Scenario tables run insert and get steps on a fresh cache and compare the
 * final used() total. Other tests cover keying, re-insertion, blocks held past eviction and
 * concurrent use, and a randomized run is compared against a list model. A get counts as use and
 * refreshes recency, while re-inserting a present key changes nothing.
 */
#include "storage/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/index_cache.h"

namespace nimbrook::storage {
namespace {

// The vector's size is the weight the cache charges against its budget, and the fill byte lets a
// test tell blocks apart.
Block block_of(std::size_t size, std::uint8_t fill = 0xab) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, fill);
}

// One step of a cache scenario: insert a block of `size` bytes under the
// name's key, or (size < 0) get the key and expect a hit or a miss.
struct Step {
  char name;
  int size;
  bool expect_hit = false;
};
Step put_step(char name, int size) { return {name, size}; }
// Both get helpers use size -1, so the scenario loop takes its get branch.
Step hit(char name) { return {name, -1, true}; }
Step miss(char name) { return {name, -1, false}; }

struct Scenario {
  std::string what;
  std::uint64_t capacity;
  std::vector<Step> steps;
  // Bytes still charged once all steps ran: the sum of the sizes of the blocks the cache still
  // holds.
  std::uint64_t used_after;
};

TEST(BlockCache, EvictsInLeastRecentlyUsedOrderWithinItsByteBudget) {
  // In the recency scenario, A and B fill 80 of 100. The hit on A leaves B as the oldest entry, so
  // inserting C (80 + 40 > 100) evicts only B, which leaves A and C at 80.
  const std::vector<Scenario> scenarios = {
      {"capacity 0 stores nothing", 0, {put_step('A', 10), miss('A')}, 0},
      {"second block evicts the first", 100, {put_step('A', 60), put_step('B', 60), miss('A'), hit('B')}, 60},
      {"a get refreshes recency",
       100,
       {put_step('A', 40), put_step('B', 40), hit('A'), put_step('C', 40), miss('B'), hit('A'), hit('C')},
       80},
      {"re-inserting a present key keeps its old recency",
       100,
       {put_step('A', 40), put_step('B', 40), put_step('A', 40), put_step('C', 40), miss('A'), hit('B'), hit('C')},
       80},
      {"an oversized block evicts everything and stays until the next insert",
       100,
       {put_step('A', 30), put_step('B', 30), put_step('X', 150), miss('A'), miss('B'), hit('X')},
       150},
      {"the next insert evicts the oversized block",
       100,
       {put_step('X', 150), put_step('S', 10), miss('X'), hit('S')},
       10},
      {"exactly full is not over budget",
       100,
       {put_step('A', 50), put_step('B', 50), hit('A'), hit('B')},
       100},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    BlockCache cache(s.capacity);
    for (const Step& step : s.steps) {
      if (step.size >= 0) {
        // The letter, cast to an integer, is the offset under a fixed file hash of 7, so each
        // letter is its own key.
        cache.insert(7, static_cast<std::uint64_t>(step.name), block_of(step.size));
      } else {
        EXPECT_EQ(cache.get(7, static_cast<std::uint64_t>(step.name)) != nullptr, step.expect_hit)
            << "get " << step.name;
      }
    }
    // used() can exceed the capacity: after the 150-byte X it reports 150 against a budget of 100.
    EXPECT_EQ(cache.used(), s.used_after);
  }
}

TEST(BlockCache, KeysDifferByFileAndByOffset) {
  BlockCache cache(1000);
  cache.insert(1, 12, block_of(10, 1));
  cache.insert(2, 12, block_of(10, 2));
  cache.insert(1, 40, block_of(10, 3));
  EXPECT_EQ(cache.get(1, 12)->front(), 1);
  EXPECT_EQ(cache.get(2, 12)->front(), 2);
  EXPECT_EQ(cache.get(1, 40)->front(), 3);
  // File 2 holds only offset 12, so (2, 40) misses even though each part of that key occurs in
  // another key.
  EXPECT_EQ(cache.get(2, 40), nullptr);
}

TEST(BlockCache, ReinsertingAPresentKeyKeepsTheCachedBlock) {
  BlockCache cache(1000);
  cache.insert(1, 12, block_of(10, 1));
  cache.insert(1, 12, block_of(20, 2));
  // The second insert of (1, 12) is ignored: the 10-byte block stays, and used() is not charged
  // the 20 bytes.
  EXPECT_EQ(cache.get(1, 12)->size(), 10u);
  EXPECT_EQ(cache.used(), 10u);
}

TEST(BlockCache, ABlockHandedOutStaysReadableAfterEviction) {
  BlockCache cache(100);
  cache.insert(1, 12, block_of(80, 0x5a));
  // The cache hands out the shared pointer, so holding it keeps the bytes alive after the insert
  // at offset 99 takes the total to 160, past the budget of 100, and evicts this entry.
  Block held = cache.get(1, 12);
  cache.insert(1, 99, block_of(80));
  ASSERT_EQ(cache.get(1, 12), nullptr);
  ASSERT_EQ(held->size(), 80u);
  EXPECT_EQ(held->back(), 0x5a);
}

TEST(BlockCache, ConcurrentReadersAndWritersKeepTheBudget) {
  BlockCache cache(4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (std::uint64_t i = 0; i < 2000; ++i) {
        // Offsets run from 0 to 96 with blocks of 100 + offset bytes, so the size check on a hit
        // shows the block under that key is one inserted for it. Threads may race to insert the
        // same missing key.
        const std::uint64_t offset = (i * 7 + static_cast<std::uint64_t>(t)) % 97;
        if (Block b = cache.get(1, offset)) {
          ASSERT_EQ(b->size(), 100 + offset);
        } else {
          cache.insert(1, offset, block_of(100 + offset));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 97 blocks of 100 to 196 bytes far exceed 4096, so eviction runs all along; the budget is
  // checked only once every thread has joined.
  EXPECT_LE(cache.used(), 4096u);
  EXPECT_GT(cache.size(), 0u);
}

// Thousands of keys of several files, random weights, gets and repeated
// inserts: every answer and the budget follow a plain list-based model of
// least-recently-used eviction (the cache's table grows and its entries are
// removed from the middle of probe runs all along).
TEST(BlockCache, ManyKeysFollowAPlainLeastRecentlyUsedModel) {
  std::mt19937 rng(3);
  BlockCache cache(50000);
  std::list<std::pair<BlockKey, std::uint64_t>> model;  // least recently used first
  std::uint64_t model_used = 0;
  auto find = [&](const BlockKey& key) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
  };
  for (int step = 0; step < 20000; ++step) {
    // Seven files times 600 offsets, 4096 apart, give 4200 possible keys, so keys recur both while
    // present and after eviction.
    const BlockKey key{rng() % 7, (rng() % 600) * 4096};
    if (rng() % 3 == 0) {
      const auto it = find(key);
      const Block got = cache.get(key.file_hash, key.offset);
      ASSERT_EQ(got != nullptr, it != model.end()) << "step " << step;
      if (it != model.end()) {
        ASSERT_EQ(got->size(), it->second);
        // A hit moves the entry to the back, the most recent end, as the cache refreshes recency
        // on a get.
        model.splice(model.end(), model, it);
      }
    } else {
      const std::uint64_t size = 1 + rng() % 900;
      cache.insert(key.file_hash, key.offset, block_of(size));
      // A key already present changes neither the model nor the cache, which is the re-insert
      // rule.
      if (find(key) == model.end()) {
        // Evicts from the front until the new block fits. An empty model still takes the block,
        // though sizes here stay at 900 or less.
        while (50000 < model_used + size && !model.empty()) {
          model_used -= model.front().second;
          model.pop_front();
        }
        model.emplace_back(key, size);
        model_used += size;
      }
    }
    ASSERT_EQ(cache.used(), model_used) << "step " << step;
    ASSERT_EQ(cache.size(), model.size()) << "step " << step;
  }
}

// IndexCache ignores byte sizes: two 1000-byte blocks fit in a count of 2, and the 1-byte third
// insert still evicts an entry. The get of (1, 1) leaves (1, 2) as the least recent, so that one
// goes.
TEST(IndexCache, EvictsTheLeastRecentlyUsedEntryBeyondItsEntryCount) {
  IndexCache cache(2);
  cache.insert(1, 1, block_of(1000));
  cache.insert(1, 2, block_of(1000));
  ASSERT_NE(cache.get(1, 1), nullptr);
  cache.insert(1, 3, block_of(1));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.get(1, 1), nullptr);
  EXPECT_EQ(cache.get(1, 2), nullptr);
  EXPECT_NE(cache.get(1, 3), nullptr);

  // A count of 0 stores nothing, as a BlockCache of capacity 0 does.
  IndexCache none(0);
  none.insert(1, 1, block_of(1));
  EXPECT_EQ(none.get(1, 1), nullptr);
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace nimbrook::storage
