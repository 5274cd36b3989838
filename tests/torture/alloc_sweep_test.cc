// The allocation-failure sweep (tools/torture/alloc_sweep.h) in the form the
// default suite can afford; the tool nimbrook_torture runs every point.
#include "torture/alloc_sweep.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_dir.h"
#include "torture_test_util.h"

namespace nimbrook::torture {
namespace {

struct AllocMode {
  const char* name;
  bool group_commit;
  bool lasting;
  bool ai_runtime;
  friend void PrintTo(const AllocMode& mode, std::ostream* os) { *os << mode.name; }
};

class AllocSweep : public testing::TestWithParam<AllocMode> {};

// Every point would take a minute or more per mode: about 80 points are
// swept in each, spread over the workload (a different set in each mode, as
// their allocation counts differ).
TEST_P(AllocSweep, MemoryRunningShortFailsOnlyTheCallThatMetItAndLosesNothing) {
  TestDir dir(fast_scratch_base());
  AllocSweepOptions options;
  options.scratch = dir.root();
  options.group_commit = GetParam().group_commit;
  options.lasting = GetParam().lasting;
  options.ai_runtime = GetParam().ai_runtime;
  options.max_points = 80;
  const AllocSweepReport report = run_alloc_sweep(options);
  EXPECT_EQ(report.violations, std::vector<std::string>{});
  // The sweep reached the database's code: allocations failed in it.
  EXPECT_GT(report.injected, 0u);
  RecordProperty("failure_points", static_cast<int>(report.points));
}

INSTANTIATE_TEST_SUITE_P(Modes, AllocSweep,
                         testing::Values(AllocMode{"ShardThreadPassingFaults", false, false, false},
                                         AllocMode{"CallerThreadPassingFaults", true, false, false},
                                         AllocMode{"ShardThreadLastingFaults", false, true, false},
                                         AllocMode{"CallerThreadLastingFaults", true, true, false},
                                         AllocMode{"AiRuntimePassingFaults", false, false, true}),
                         [](const testing::TestParamInfo<AllocMode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nimbrook::torture
