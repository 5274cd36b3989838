// A select registers its waiter, which lives on its stack, with each
// receiver in turn, and each registration may run out of memory. A select
// that throws must leave no waiter behind: a later send would wake freed
// stack.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <string>

#include "torture/alloc_fault.h"
#include "util/channel.h"

namespace nimbrook::util {
namespace {

using namespace std::chrono_literals;
using torture::AllocCounted;
using torture::AllocExempt;
using torture::AllocFaultPlan;

TEST(SelectAllocFailure, ASelectThatRunsOutOfMemoryLeavesNoWaiterRegistered) {
  AllocExempt exempt;
  for (std::uint64_t failing : {1, 2, 3}) {  // which registration fails
    SCOPED_TRACE("registration " + std::to_string(failing) + " fails");
    auto [a_tx, a_rx] = unbounded_channel<int>();
    auto [b_tx, b_rx] = unbounded_channel<int>();
    auto [c_tx, c_rx] = unbounded_channel<int>();
    const Deadline now = std::chrono::steady_clock::now();
    bool threw = false;
    // A fresh channel's list of waiters allocates at its first registration.
    torture::arm_alloc_faults(AllocFaultPlan{.fail_at = failing});
    try {
      AllocCounted counted;
      static_cast<void>(select_until(now, a_rx, b_rx, c_rx));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    torture::disarm_alloc_faults();
    ASSERT_TRUE(threw);
    EXPECT_EQ(channel_detail::SelectAccess::waiter_count(a_rx), 0u);
    EXPECT_EQ(channel_detail::SelectAccess::waiter_count(b_rx), 0u);
    EXPECT_EQ(channel_detail::SelectAccess::waiter_count(c_rx), 0u);
    // Sends wake no one; a later select works as ever.
    ASSERT_TRUE(c_tx.send(3).has_value());
    ASSERT_TRUE(b_tx.send(2).has_value());
    ASSERT_TRUE(a_tx.send(1).has_value());
    EXPECT_EQ(select_until(std::chrono::steady_clock::now() + 1s, a_rx, b_rx, c_rx), 0u);
    EXPECT_EQ(channel_detail::SelectAccess::waiter_count(a_rx), 0u);
  }
}

}  // namespace
}  // namespace nimbrook::util
