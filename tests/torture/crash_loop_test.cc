// A short run of the crash loop (tools/torture/crash_loop.h); the tool
// nimbrook_torture runs it at any length.
#include "torture/crash_loop.h"

#include <gtest/gtest.h>

#include "test_dir.h"
#include "torture_test_util.h"

namespace nimbrook::torture {
namespace {

// A kill loses what the process had not handed to the kernel, whatever the
// disk, so the databases live in memory where the machine allows and the
// children's syncs do not wait on the disk: the checks are the same, and a
// slow disk does not slow them. The children are killed after a count of
// acknowledged puts, so a slow machine or a sanitizer only makes a round
// longer.
CrashLoopReport run_in_scratch(CrashLoopOptions options) {
  TestDir dir(fast_scratch_base());
  options.dir = dir.path("db");
  options.durable_syncs = false;
  return run_crash_loop(options);
}

void expect_no_violation(bool group_commit, int rounds) {
  CrashLoopOptions options;
  options.rounds = rounds;
  options.group_commit = group_commit;
  const CrashLoopReport report = run_in_scratch(options);
  EXPECT_EQ(report.violations, std::vector<std::string>{});
  EXPECT_EQ(report.rounds, rounds);
}

TEST(CrashLoop, SyncedAcknowledgedWritesSurviveSigkill) { expect_no_violation(false, 30); }

// The judgement the loop applies to each round: puts 0, 2, 4, 6 go to shard
// 0 and 1, 3, 5 to shard 1; 7 puts were acknowledged, put 7 was in flight.
TEST(CrashLoop, SurvivorsMustBeAPrefixOfEachShardsAcknowledgedPuts) {
  const auto shard_of = [](std::uint32_t i) { return std::size_t{i % 2}; };
  struct Row {
    const char* name;
    std::vector<std::uint32_t> present;
    bool all_acked_survive;
    std::vector<std::string> violations;
  };
  const Row rows[] = {
      {"everything, with the put in flight", {0, 1, 2, 3, 4, 5, 6, 7}, true, {}},
      {"a tail of each shard lost", {0, 1, 2, 3}, false, {}},
      {"nothing at all", {}, false, {}},
      {"a lost put of shard 0 before a survivor",
       {0, 1, 3, 4},
       false,
       {"shard 0: put 4 survived, but the earlier acknowledged put 2 was lost"}},
      {"the put in flight after a loss", {0, 1, 2, 3, 4, 6, 7}, false,
       {"shard 1: put 7 survived, but the earlier acknowledged put 5 was lost"}},
      {"a put never written", {0, 1, 8}, false, {"put 8 was never written, yet is present"}},
      {"a synced put lost",
       {0, 1, 2, 3, 4, 5},
       true,
       {"put 6 was acknowledged and synced, yet lost"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(judge_survivors(7, row.present, shard_of, row.all_acked_survive), row.violations);
  }
}

TEST(CrashLoop, GroupCommitRecoversOnlyWholeWritesAfterSigkill) { expect_no_violation(true, 20); }

// A child that stops acknowledging fails the loop, by name, instead of
// hanging it or passing: with no time allowed, the first child has stalled
// before it could open the database.
TEST(CrashLoop, AChildThatStopsAcknowledgingFailsTheLoop) {
  CrashLoopOptions options;
  options.stall_ms = 0;
  const CrashLoopReport report = run_in_scratch(options);
  EXPECT_EQ(report.rounds, 1);
  ASSERT_EQ(report.violations.size(), 1u);
  EXPECT_TRUE(report.violations[0].starts_with("round 0: the child stalled: it acknowledged "))
      << report.violations[0];
}

}  // namespace
}  // namespace nimbrook::torture
