// How the facade starts and stops the AI runtime through its seam, with a
// stand-in runtime: what the starter is handed at open, that every put is
// announced from the first one on, and that the runtime stops while the
// shards still answer.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/ai_runtime_control.h"
#include "engine/database.h"
#include "engine_test_util.h"
#include "test_dir.h"

namespace nimbrook::engine {
namespace {

// What the stand-in runtime was handed and saw; shared with the test.
struct Probe {
  AiRuntimeInputs inputs;
  int stops = 0;
  // Per shard, whether it answered a statistics request during the stop.
  std::vector<bool> answered_during_stop;
};

class StandInRuntime final : public AiRuntimeControl {
 public:
  explicit StandInRuntime(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  void stop() override {
    probe_->stops += 1;
    probe_->answered_during_stop.clear();
    for (auto& shard : probe_->inputs.shard_senders) {
      auto [tx, rx] = util::one_slot_channel<ShardStats>();
      const bool sent = shard.send(StatsCommand{std::move(tx)}).has_value();
      probe_->answered_during_stop.push_back(sent && rx.recv().has_value());
    }
  }

 private:
  std::shared_ptr<Probe> probe_;
};

AiRuntimeStarter stand_in(std::shared_ptr<Probe> probe) {
  return [probe](AiRuntimeInputs inputs) -> Result<std::unique_ptr<AiRuntimeControl>> {
    probe->inputs = std::move(inputs);
    return std::make_unique<StandInRuntime>(probe);
  };
}

Config ai_enabled_config(std::uint64_t shards = 3) {
  Config c;
  c.shard_count = shards;
  c.ai_runtime_enabled = true;
  return c;
}

TEST(DatabaseAiRuntime, AnOpenWithTheRuntimeEnabledButNoneGivenFails) {
  TestDir dir;
  auto db = Database::open(dir.path("db"), ai_enabled_config());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(),
            "feature not enabled: ai_runtime_enabled needs the AI runtime, and this open was given "
            "none");
}

TEST(DatabaseAiRuntime, EveryPutFromTheFirstOnIsAnnouncedThroughItsShardThread) {
  for (bool group_commit : {true, false}) {
    SCOPED_TRACE(group_commit);
    TestDir dir;
    auto probe = std::make_shared<Probe>();
    Config c = ai_enabled_config();
    c.group_commit_enabled = group_commit;
    auto db = Database::open(dir.path("db"), c, stand_in(probe)).value();
    ASSERT_EQ(probe->inputs.shard_senders.size(), 3u);
    EXPECT_TRUE(probe->inputs.config.ai_runtime_enabled);
    EXPECT_EQ(probe->inputs.hasher->hash64(b("k")), fnv_mix_hash64(b("k")));

    constexpr int kPuts = 30;  // enough to reach every shard
    std::vector<std::uint64_t> stamps;
    for (int i = 0; i < kPuts; ++i) {
      stamps.push_back(db->put(b("k" + std::to_string(i)), b("v"), 5, 9).value());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < kPuts; ++i) {
      // Keys of one shard arrive in order; across shards in any order.
      auto event = probe->inputs.events.recv_until(deadline);
      ASSERT_TRUE(event.has_value()) << "only " << i << " announced";
      const int n = std::stoi(str(event->key).substr(1));
      EXPECT_EQ(event->commit_ts, stamps[n]);
      EXPECT_EQ(str(event->value), "v");
      EXPECT_EQ(event->valid_from, 5u);
      EXPECT_EQ(event->valid_to, 9u);
    }
    // Every put went through a shard thread: the caller-thread path counts none.
    EXPECT_EQ(db->stats().value().writes, static_cast<std::uint64_t>(kPuts));
  }
}

TEST(DatabaseAiRuntime, CloseStopsTheRuntimeOnceWhileEveryShardStillAnswers) {
  TestDir dir;
  auto probe = std::make_shared<Probe>();
  auto db = Database::open(dir.path("db"), ai_enabled_config(), stand_in(probe)).value();
  db->put(b("k"), b("v"), 0, kForever).value();
  db.reset();
  EXPECT_EQ(probe->stops, 1);
  EXPECT_EQ(probe->answered_during_stop, std::vector<bool>(3, true));
  // The shards are gone now, and with them every sender of the event channel.
  auto after = probe->inputs.events.try_recv();
  ASSERT_TRUE(after.has_value());  // the put announced before the close
  EXPECT_EQ(probe->inputs.events.try_recv().error(), util::RecvError::Closed);
}

TEST(DatabaseAiRuntime, ARuntimeThatCannotStartFailsTheOpenAndLeavesNothingRunning) {
  TestDir dir;
  AiRuntimeStarter failing = [](AiRuntimeInputs) -> Result<std::unique_ptr<AiRuntimeControl>> {
    return fail(NimbrookError::io("cannot start thread"));
  };
  auto db = Database::open(dir.path("db"), ai_enabled_config(), failing);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(), "io error: cannot start thread");
  // The directory is free again: the failed open stopped its shard threads.
  auto probe = std::make_shared<Probe>();
  EXPECT_TRUE(Database::open(dir.path("db"), ai_enabled_config(), stand_in(probe)).has_value());
}

}  // namespace
}  // namespace nimbrook::engine
