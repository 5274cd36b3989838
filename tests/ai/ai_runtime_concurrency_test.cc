// Several threads put while the insight runtime gathers and writes back
// batches and the shards flush and compact; the database then closes with a
// batch half gathered. After a reopen every acknowledged put must have its
// insight. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ai/ai_runtime.h"
#include "engine/database.h"
#include "ledger/ai_records.h"
#include "test_dir.h"

namespace nimbrook::ai {
namespace {

using engine::Bytes;
using engine::Database;

Bytes concurrency_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Acknowledged {
  std::string key;
  std::uint64_t ts;
};

Config small_shards(std::uint64_t max_events, std::uint64_t window_ms) {
  Config c;
  c.shard_count = 3;
  c.ai_runtime_enabled = true;
  c.ai_batch_max_events = max_events;
  c.ai_batch_window_ms = window_ms;
  // Flushes and compactions run while the runtime writes back.
  c.memtable_max_bytes = 16 * 1024;
  c.sstable_block_bytes = 1024;
  c.compaction_l0_threshold = 2;
  c.compaction_level_base_bytes = 64 * 1024;
  return c;
}

std::vector<Acknowledged> put_concurrently(Database& db) {
  constexpr int kWriters = 4;
  constexpr int kPuts = 100;
  const std::string values[] = {R"({"msg":"db timeout","level":"ERROR"})", "login failed",
                                "deploy ok", std::string(300, 'x')};
  std::vector<std::vector<Acknowledged>> acked(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPuts; ++i) {
        const std::string key = "w" + std::to_string(w) + "/" + std::to_string(i % 40);
        auto ts = db.put(concurrency_bytes(key), concurrency_bytes(values[i % 4]), 0, UINT64_MAX);
        if (ts) acked[w].push_back({key, *ts});
      }
    });
  }
  for (auto& t : writers) t.join();
  std::vector<Acknowledged> all;
  for (auto& a : acked) all.insert(all.end(), a.begin(), a.end());
  return all;
}

TEST(AiRuntimeConcurrency, EveryAcknowledgedPutHasItsInsightAfterACloseInTheMiddleOfABatch) {
  struct Row {
    std::uint64_t max_events;
    std::uint64_t window_ms;
  };
  const Row rows[] = {
      {1000000, 60000},  // one batch, still being gathered at the close
      {7, 60000},        // many full batches, the last one still being gathered
      {16, 1},           // batches closed by their window
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.max_events);
    TestDir dir;
    auto stats = std::make_shared<SharedAiRuntimeStats>();
    std::vector<Acknowledged> acked;
    {
      auto db = Database::open(dir.path("db"), small_shards(row.max_events, row.window_ms),
                               ai_runtime_starter({stats, {}}))
                    .value();
      acked = put_concurrently(*db);
    }
    ASSERT_EQ(acked.size(), 400u);
    const AiRuntimeStats s = stats->snapshot();
    EXPECT_EQ(s.insights_written, acked.size());
    EXPECT_EQ(s.failures, 0u);

    Config plain = small_shards(row.max_events, row.window_ms);
    plain.ai_runtime_enabled = false;
    auto db = Database::open(dir.path("db"), plain).value();
    for (const Acknowledged& a : acked) {
      const std::string key = insight_storage_key(concurrency_bytes(a.key), a.ts);
      auto stored = db->get(concurrency_bytes(key)).value();
      ASSERT_TRUE(stored.has_value()) << "no insight for " << a.key << " at " << a.ts;
      auto insight = read_ai_insight(*stored);
      ASSERT_TRUE(insight.has_value()) << insight.error().to_string();
      EXPECT_EQ(insight->source_commit_ts, a.ts);
      EXPECT_EQ(insight->source_key_hex, hex_encode(a.key));
    }
    EXPECT_EQ(db->scan_prefix(concurrency_bytes(kInsightKeyPrefix)).value().size(), acked.size());
    EXPECT_EQ(db->scan_prefix(concurrency_bytes(std::string(kCorrelationKeyPrefix) + "/")).value().size(),
              acked.size());
  }
}

}  // namespace
}  // namespace nimbrook::ai
