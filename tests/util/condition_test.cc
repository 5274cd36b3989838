#include "util/condition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace nimbrook::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Threads take turns in a fixed order, each waiting for its own turn: every
// hand-over needs a wake-up that reaches the one thread able to proceed,
// while the others go back to sleep. A lost wake-up hangs this test.
TEST(Condition, RoundRobinHandOversNeverLoseAWakeUp) {
  constexpr int kThreads = 4;
  constexpr int kTurns = 20000;
  std::mutex mutex;
  Condition changed;
  int turn = 0;
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return turn >= kTurns || turn % kThreads == id; });
        if (turn >= kTurns) return;
        ++turn;
        changed.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(turn, kTurns);
}

TEST(Condition, TimedWaitReportsTimeOutOrTheNotification) {
  std::mutex mutex;
  Condition changed;
  bool ready = false;
  std::unique_lock lock(mutex);

  EXPECT_FALSE(changed.wait_until(lock, Clock::now() - 1s, [&] { return ready; }));
  const auto start = Clock::now();
  EXPECT_FALSE(changed.wait_until(lock, start + 20ms, [&] { return ready; }));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(lock.owns_lock());

  std::thread notifier([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard guard(mutex);
    ready = true;
    changed.notify_all();
  });
  EXPECT_TRUE(changed.wait_until(lock, Clock::now() + 10s, [&] { return ready; }));
  lock.unlock();
  notifier.join();
}

}  // namespace
}  // namespace nimbrook::util
