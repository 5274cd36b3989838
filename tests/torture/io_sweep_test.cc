// The I/O-failure sweep (tools/torture/io_sweep.h) in the form the default
// suite can afford; the tool nimbrook_torture runs every point.
#include "torture/io_sweep.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_dir.h"
#include "torture_test_util.h"

namespace nimbrook::torture {
namespace {

struct Mode {
  const char* name;
  bool group_commit;
  bool persistent;
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class IoSweep : public testing::TestWithParam<Mode> {};

// Every point is swept where syncs cost nothing (a memory-backed directory);
// on a disk, where they cost milliseconds each, every seventh.
TEST_P(IoSweep, NoInjectedFailureLosesAnAcknowledgedWriteSilentlyOrInventsOne) {
  const std::string base = fast_scratch_base();
  TestDir dir(base);
  SweepOptions options;
  options.scratch = dir.root();
  options.group_commit = GetParam().group_commit;
  options.persistent = GetParam().persistent;
  options.stride = base == "/dev/shm" ? 1 : 7;
  const SweepReport report = run_io_sweep(options);
  EXPECT_EQ(report.violations, std::vector<std::string>{});
  // The workload reaches every kind of call, so every kind is swept.
  for (const char* kind : {"open", "write", "sync", "rename", "truncate"}) {
    EXPECT_GT(report.calls.at(kind), 0u) << kind;
  }
  RecordProperty("failure_points", static_cast<int>(report.points));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IoSweep,
    testing::Values(Mode{"ShardThreadPassingFaults", false, false},
                    Mode{"GroupCommitPassingFaults", true, false},
                    Mode{"ShardThreadLastingFaults", false, true},
                    Mode{"GroupCommitLastingFaults", true, true}),
    [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrook::torture
