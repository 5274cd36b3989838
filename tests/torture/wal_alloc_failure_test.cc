// The log never loses the frames callers queued (writes already
// acknowledged) when memory runs short in an append that took them to write
// ahead of its own: whichever allocation of the append fails, they reach
// the file, in order, at the next write of the queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/wal.h"
#include "test_dir.h"
#include "torture/alloc_fault.h"

namespace nimbrook::storage {
namespace {

using ledger::FactWrite;
using torture::AllocCounted;
using torture::AllocExempt;
using torture::AllocFaultPlan;

FactWrite make_write(const std::string& user, std::uint64_t ts, const std::string& value) {
  const std::vector<std::uint8_t> key(user.begin(), user.end());
  const std::vector<std::uint8_t> bytes(value.begin(), value.end());
  return FactWrite{std::nullopt, std::nullopt, ledger::encode_internal_key(key, ts),
                   ledger::FactValue::encode(0, 10, bytes)};
}

TEST(WalAllocFailure, QueuedFramesReachTheLogWhateverAllocationOfAnAppendFails) {
  AllocExempt exempt;
  bool every_allocation_failed_once = false;
  for (std::uint64_t n = 1; !every_allocation_failed_once; ++n) {
    TestDir dir;
    const std::string path = dir.path("shard-0.wal");
    std::vector<FactWrite> expected;
    {
      auto wal = Wal::open(path, 1000).value();
      for (std::uint64_t i = 1; i <= 3; ++i) {
        expected.push_back(make_write("queued-" + std::to_string(i), i, "acknowledged"));
        wal->enqueue(encode_record_frame(expected.back()).value());
      }
      // Larger than the queue's buffer: the append must grow it.
      const FactWrite own = make_write("own", 4, std::string(1 << 16, 'x'));
      torture::arm_alloc_faults(AllocFaultPlan{n, false});
      bool threw = false;
      Status appended;
      {
        AllocCounted counted;
        try {
          appended = wal->append(own);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      torture::disarm_alloc_faults();
      every_allocation_failed_once = torture::injected_alloc_failures() == 0;
      if (!threw) {
        ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
        expected.push_back(own);
      }
      ASSERT_TRUE(wal->write_pending().has_value());
    }
    auto replayed = Wal::replay(path);
    ASSERT_TRUE(replayed.has_value()) << replayed.error().to_string();
    EXPECT_EQ(replayed->writes, expected) << "allocation " << n << " of the append failing";
  }
}

}  // namespace
}  // namespace nimbrook::storage
