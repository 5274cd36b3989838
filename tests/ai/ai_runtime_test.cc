// The insight runtime's loop against stand-in shards: batching, routing of
// the records, stopping with changes still queued, and failed write-backs.
// The record contents are checked in ai_runtime_records_test.cc.
#include "ai/ai_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error_log_lines.h"
#include "ledger/ai_records.h"
#include "util/log.h"

namespace nimbrook::ai {
namespace {

using engine::Bytes;
using engine::ChangeEvent;
using engine::PutBatchCommand;
using engine::ShardCommand;
using engine::WriteBatchItem;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

ChangeEvent event(std::string key, std::uint64_t ts, std::string value = "error") {
  return ChangeEvent{bytes_of(key), bytes_of(value), ts, 10, 20};
}

// How a stand-in shard answers one write batch.
enum class Answer {
  Acknowledge,  // one timestamp per item
  Error,        // an error reply
  ShortCount,   // one timestamp fewer than items
  DropReply,    // no reply at all: the reply sender is dropped
};

// Plays a shard thread: answers write batches on its own thread, in the
// order given by `answers` (then acknowledging), and keeps every batch. With
// `hold` set it keeps each reply back until `release` is called.
class FakeShard {
 public:
  explicit FakeShard(std::vector<Answer> answers = {}, bool hold = false)
      : answers_(std::move(answers)), hold_(hold) {
    auto [tx, rx] = util::unbounded_channel<ShardCommand>();
    sender = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable { serve(rx); });
  }
  ~FakeShard() {
    release();
    sender = {};
    thread_.join();
  }

  std::vector<std::vector<WriteBatchItem>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Waits until `n` batches have arrived.
  void wait_for_batches(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return batches_.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  // Cleared in the destructor so that the channel closes; a runtime holds
  // its own copies.
  util::Sender<ShardCommand> sender;

 private:
  void serve(util::Receiver<ShardCommand>& rx) {
    for (;;) {
      // Each command (and the reply sender in it) is gone before the next wait.
      auto command = rx.recv();
      if (!command) return;
      auto* batch = std::get_if<PutBatchCommand>(&*command);
      ASSERT_NE(batch, nullptr) << "the runtime sends only write batches";
      Answer answer = Answer::Acknowledge;
      {
        std::unique_lock lock(mu_);
        if (batches_.size() < answers_.size()) answer = answers_[batches_.size()];
        batches_.push_back(batch->items);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
      std::vector<std::uint64_t> stamps(batch->items.size(), 7);
      switch (answer) {
        case Answer::Acknowledge: break;
        case Answer::Error:
          ignore_error(batch->reply.send(fail(NimbrookError::io("disk full"))), "test");
          continue;
        case Answer::ShortCount: stamps.pop_back(); break;
        case Answer::DropReply: continue;
      }
      ignore_error(batch->reply.send(std::move(stamps)), "test");
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;  // guarded by mu_
  bool hold_;                    // guarded by mu_
  std::vector<std::vector<WriteBatchItem>> batches_;  // guarded by mu_
  std::thread thread_;
};

Config batching(std::uint64_t max_events, std::uint64_t window_ms = 60000) {
  Config c;
  c.ai_batch_max_events = max_events;
  c.ai_batch_window_ms = window_ms;
  return c;
}

constexpr std::uint64_t kClockMs = 1700000000000;

// The runtime's thread body run directly, with its channels in the test's hands.
struct DirectRuntime {
  explicit DirectRuntime(std::vector<util::Sender<ShardCommand>> shards, Config config) {
    auto [events_tx, events_rx] = util::unbounded_channel<ChangeEvent>();
    auto [shutdown_tx, shutdown_rx] = util::unbounded_channel<AiRuntimeShutdown>();
    events = std::move(events_tx);
    shutdown = std::move(shutdown_tx);
    thread = std::thread([=, this, ev = std::move(events_rx), sd = std::move(shutdown_rx)]() mutable {
      run_ai_runtime(std::move(ev), std::move(sd), shards, build_hasher(), config, stats,
                     [] { return kClockMs; });
    });
  }
  ~DirectRuntime() {
    if (thread.joinable()) {
      ignore_error(shutdown.send({}), "test");
      thread.join();
    }
  }
  void send(ChangeEvent e) { ASSERT_TRUE(events.send(std::move(e))); }

  util::Sender<ChangeEvent> events;
  util::Sender<AiRuntimeShutdown> shutdown;
  SharedAiRuntimeStats stats;
  std::thread thread;
};

std::vector<std::size_t> batch_sizes(FakeShard& shard) {
  std::vector<std::size_t> sizes;
  for (const auto& batch : shard.batches()) sizes.push_back(batch.size());
  return sizes;
}

TEST(AiRuntime, BatchesCloseAtTheEventCapAndEachIsOneWriteBatchPerShard) {
  struct Row {
    std::uint64_t cap;
    std::vector<std::size_t> records_per_batch;  // two records per change
  };
  const Row rows[] = {
      {1, {2, 2, 2}},
      {0, {2, 2, 2}},  // the floor of one event
      {2, {4, 2}},
      {16, {6}},  // the last batch is written back at the stop
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cap);
    FakeShard shard;
    auto [events_tx, events_rx] = util::unbounded_channel<ChangeEvent>();
    for (std::uint64_t ts = 1; ts <= 3; ++ts) ASSERT_TRUE(events_tx.send(event("k", ts)));
    auto stats = std::make_shared<SharedAiRuntimeStats>();
    auto handle = AiRuntimeHandle::spawn(
        engine::AiRuntimeInputs{std::move(events_rx), {shard.sender}, build_hasher(),
                                batching(row.cap)},
        {stats, [] { return kClockMs; }});
    ASSERT_TRUE(handle) << handle.error().to_string();
    (*handle)->stop();
    (*handle)->stop();  // a second stop does nothing
    EXPECT_EQ(batch_sizes(shard), row.records_per_batch);
    EXPECT_EQ(stats->snapshot(), (AiRuntimeStats{.events_seen = 3, .insights_written = 3}));
  }
}

TEST(AiRuntime, EveryRecordGoesToTheShardItsKeyRoutesToWithTheChangesValidity) {
  std::vector<std::unique_ptr<FakeShard>> shards;
  std::vector<util::Sender<ShardCommand>> senders;
  for (int i = 0; i < 3; ++i) {
    shards.push_back(std::make_unique<FakeShard>());
    senders.push_back(shards.back()->sender);
  }
  const auto records_received = [&] {
    std::size_t n = 0;
    for (auto& shard : shards) {
      for (const auto& batch : shard->batches()) n += batch.size();
    }
    return n;
  };
  {
    // The batch closes at its cap of 20, before the stop is even sent.
    DirectRuntime runtime(senders, batching(20));
    for (std::uint64_t ts = 1; ts <= 20; ++ts) runtime.send(event("key" + std::to_string(ts), ts));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (records_received() < 40 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const auto hasher = build_hasher();
  std::size_t insights = 0, correlations = 0;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const auto batches = shards[i]->batches();
    EXPECT_LE(batches.size(), 1u) << "one write batch per shard per batch of changes";
    for (const auto& batch : batches) {
      for (const WriteBatchItem& item : batch) {
        EXPECT_EQ(hasher->hash64(item.key) % shards.size(), i) << text_of(item.key);
        EXPECT_EQ(item.opt_b, std::optional<std::uint64_t>(1));
        EXPECT_EQ(item.valid_from, 10u);
        EXPECT_EQ(item.valid_to, 20u);
        const std::string key = text_of(item.key);
        if (key.starts_with(kInsightKeyPrefix)) ++insights;
        if (key.starts_with(std::string(kCorrelationKeyPrefix) + "/")) ++correlations;
      }
    }
  }
  EXPECT_EQ(insights, 20u);
  EXPECT_EQ(correlations, 20u);
}

TEST(AiRuntime, StoppingWritesBackTheBatchAndEveryChangeStillQueued) {
  FakeShard shard({}, /*hold=*/true);
  DirectRuntime runtime({shard.sender}, batching(1));
  runtime.send(event("a", 1));
  shard.wait_for_batches(1);  // the runtime now waits for the shard's reply
  for (std::uint64_t ts = 2; ts <= 4; ++ts) runtime.send(event("a", ts));
  ASSERT_TRUE(runtime.shutdown.send({}));
  shard.release();
  runtime.thread.join();
  EXPECT_EQ(batch_sizes(shard), (std::vector<std::size_t>{2, 2, 2, 2}));
  EXPECT_EQ(runtime.stats.snapshot(), (AiRuntimeStats{.events_seen = 4, .insights_written = 4}));
}

TEST(AiRuntime, AFailedWriteBackIsLoggedAndCountedAndTheRuntimeGoesOn) {
  struct Row {
    Answer first;
    std::string logged;
  };
  const Row rows[] = {
      {Answer::Error, "AI runtime: write-back of 2 records to shard 0 failed: io error: disk full"},
      {Answer::ShortCount,
       "AI runtime: write-back of 2 records to shard 0 failed: the shard acknowledged 1 of them"},
      {Answer::DropReply, "AI runtime: write-back of 2 records to shard 0 failed: channel closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logged);
    test_support::ErrorLogLines log;
    FakeShard shard({row.first});
    {
      DirectRuntime runtime({shard.sender}, batching(1));
      runtime.send(event("a", 1));
      shard.wait_for_batches(1);
      runtime.send(event("a", 2));
      shard.wait_for_batches(2);
      runtime.shutdown = {};  // a closed shutdown channel stops the runtime too
      runtime.thread.join();
      EXPECT_EQ(runtime.stats.snapshot(),
                (AiRuntimeStats{.events_seen = 2, .insights_written = 1, .failures = 2}));
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{row.logged});
  }
}

TEST(AiRuntime, AShardThatIsGoneCostsEachBatchItsRecords) {
  test_support::ErrorLogLines log;
  auto [gone_tx, gone_rx] = util::unbounded_channel<ShardCommand>();
  { auto dropped = std::move(gone_rx); }
  {
    DirectRuntime runtime({gone_tx}, batching(1));
    runtime.send(event("a", 1));
    runtime.send(event("a", 2));
  }
  EXPECT_EQ(log.lines(),
            std::vector<std::string>(2, "AI runtime: write-back of 2 records to shard 0 failed: "
                                        "channel closed"));
}

TEST(AiRuntime, AClosedEventChannelEndsTheRuntimeAfterItsLastBatch) {
  FakeShard shard;
  DirectRuntime runtime({shard.sender}, batching(16));
  runtime.send(event("a", 1));
  runtime.events = {};  // what happens when every shard has ended
  runtime.thread.join();
  EXPECT_EQ(batch_sizes(shard), std::vector<std::size_t>{2});
}

TEST(AiRuntime, WithoutShardsTheRuntimeReturnsAtOnce) {
  auto [events_tx, events_rx] = util::unbounded_channel<ChangeEvent>();
  auto [shutdown_tx, shutdown_rx] = util::unbounded_channel<AiRuntimeShutdown>();
  ASSERT_TRUE(events_tx.send(event("a", 1)));
  SharedAiRuntimeStats stats;
  run_ai_runtime(std::move(events_rx), std::move(shutdown_rx), {}, build_hasher(), batching(1),
                 stats, system_wall_clock_ms);
  EXPECT_EQ(stats.snapshot(), AiRuntimeStats{});
}

}  // namespace
}  // namespace nimbrook::ai
