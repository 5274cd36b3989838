// A short run of the crash loop (tools/torture/crash_loop.h); the tool
// nimbrook_torture runs it at any length.
#include "torture/crash_loop.h"

#include <gtest/gtest.h>

#include "test_dir.h"

namespace nimbrook::torture {
namespace {

void expect_no_violation(bool group_commit, int rounds) {
  TestDir dir;
  CrashLoopOptions options;
  options.dir = dir.path("db");
  options.rounds = rounds;
  options.group_commit = group_commit;
  const CrashLoopReport report = run_crash_loop(options);
  EXPECT_EQ(report.violations, std::vector<std::string>{});
  EXPECT_EQ(report.rounds, rounds);
  EXPECT_GT(report.acknowledged, 100u) << "the children wrote too little for the test to mean much";
}

TEST(CrashLoop, SyncedAcknowledgedWritesSurviveSigkill) { expect_no_violation(false, 30); }

TEST(CrashLoop, GroupCommitRecoversOnlyWholeWritesAfterSigkill) { expect_no_violation(true, 20); }

}  // namespace
}  // namespace nimbrook::torture
