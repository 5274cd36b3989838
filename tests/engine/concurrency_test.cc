// Many threads writing, reading and scanning one database while its shards
// flush and compact. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/database.h"
#include "engine_test_util.h"
#include "test_dir.h"

namespace nimbrook::engine {
namespace {

std::string concurrent_key(int writer, int i) { return "w" + std::to_string(writer) + "/" + std::to_string(i); }
// Every value is the key repeated: a torn or mixed value cannot pass the check.
Bytes concurrent_value(const std::string& key) {
  std::string v;
  for (int r = 0; r < 4; ++r) v += key + ";";
  return b(v);
}

void run_mixed_load(bool group_commit) {
  TestDir dir;
  Config c = tiny_config(2);
  c.group_commit_enabled = group_commit;
  c.group_commit_interval_us = 200;
  auto db = Database::open(dir.path("db"), c).value();

  constexpr int kWriters = 4;
  constexpr int kPerWriter = 400;
  std::atomic<int> progress[kWriters];
  for (auto& p : progress) p.store(0);
  std::atomic<bool> failed{false};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string key = concurrent_key(w, i);
        auto ts = db->put(b(key), concurrent_value(key), 0, kForever);
        // A flush error would still leave the write stored; none is expected here.
        if (!ts) {
          failed = true;
          return;
        }
        progress[w].store(i + 1, std::memory_order_release);
      }
    });
  }
  // Readers check that every acknowledged write is visible, whole.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int round = 0; round < 300 && !failed; ++round) {
        for (int w = 0; w < kWriters; ++w) {
          const int done = progress[w].load(std::memory_order_acquire);
          if (done == 0) continue;
          const std::string key = concurrent_key(w, done - 1);
          auto got = db->get(b(key));
          if (!got || !got->has_value() || **got != concurrent_value(key)) failed = true;
        }
      }
    });
  }
  // Two scanners, which share the database's scan memory.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      const std::string prefix = "w" + std::to_string(w) + "/";
      for (int round = 0; round < 30 && !failed; ++round) {
        const int done = progress[w].load(std::memory_order_acquire);
        auto rows = db->scan_prefix(b(prefix), std::nullopt, std::nullopt, std::nullopt);
        if (!rows || static_cast<int>(rows->size()) < done) failed = true;
        for (const auto& row : rows.value_or(std::vector<PrefixScanRow>{})) {
          if (row.value != concurrent_value(str(row.key))) failed = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed);

  auto stats = db->stats().value();
  EXPECT_GT(stats.flushes, 0u);
  db.reset();
  auto reopened = Database::open(dir.path("db"), c).value();
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string key = concurrent_key(w, i);
      ASSERT_EQ(reopened->get(b(key)).value(), std::optional<Bytes>(concurrent_value(key))) << key;
    }
  }
}

TEST(Concurrency, ReadersNeverMissAcknowledgedWritesWhileShardsFlush) { run_mixed_load(false); }

// Caller-thread writes race the shard thread's flushes: no write may be lost
// by a log truncation and timestamps stay unique per shard.
TEST(Concurrency, CallerThreadWritesSurviveConcurrentFlushes) { run_mixed_load(true); }

TEST(Concurrency, TimestampsStayUniqueAcrossBothWritePaths) {
  TestDir dir;
  Config c = tiny_config(1);
  c.memtable_max_bytes = 2048;  // the caller-thread path declines now and then
  auto db = Database::open(dir.path("db"), c).value();
  constexpr int kThreads = 4, kPuts = 300;
  std::vector<std::vector<std::uint64_t>> stamps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPuts; ++i) {
        stamps[t].push_back(db->put(b(concurrent_key(t, i)), Bytes(20, 'v'), 0, kForever).value());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& s : stamps) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a timestamp was issued twice";
}

}  // namespace
}  // namespace nimbrook::engine
