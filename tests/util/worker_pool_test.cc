#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nimbrook::util {
namespace {

// Every index runs exactly once, for counts around the number of threads.
TEST(WorkerPool, RunsEveryTaskOnce) {
  WorkerPool pool("test-pool-", 3);
  for (std::size_t count : {0u, 1u, 2u, 3u, 4u, 5u, 17u}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    pool.run(count, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
  EXPECT_LE(pool.thread_count(), 3u);
}

// The tasks of a run overlap: each waits until all of them have started,
// which only threads running side by side can bring about.
TEST(WorkerPool, RunsTasksSideBySide) {
  WorkerPool pool("test-pool-", 3);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0};
    std::atomic<bool> all_met{true};
    pool.run(4, [&](std::size_t) {
      started.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (started.load() < 4) {
        if (std::chrono::steady_clock::now() > deadline) {
          all_met = false;
          return;
        }
        std::this_thread::yield();
      }
    });
    ASSERT_TRUE(all_met.load()) << "round " << round;
  }
  EXPECT_EQ(pool.thread_count(), 3u);
}

// A run from inside a task, and runs from several threads at once, find the
// threads busy or free; either way every task runs once.
TEST(WorkerPool, NestedAndConcurrentRunsRunEveryTask) {
  WorkerPool pool("test-pool-", 2);
  std::atomic<int> inner{0};
  pool.run(3, [&](std::size_t) { pool.run(4, [&](std::size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 12);

  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < 200; ++r) pool.run(3, [&](std::size_t) { total.fetch_add(1); });
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(total.load(), 4 * 200 * 3);
}

// A task that throws does not stop the others; run throws once all returned.
TEST(WorkerPool, ThrowsATasksExceptionAfterEveryTaskReturned) {
  WorkerPool pool("test-pool-", 3);
  for (std::size_t thrower : {0u, 3u}) {
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.run(6,
                          [&](std::size_t i) {
                            if (i == thrower) throw std::runtime_error("task failed");
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                            finished.fetch_add(1);
                          }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 5);
  }
  std::atomic<int> after{0};
  pool.run(4, [&](std::size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 4);
}

}  // namespace
}  // namespace nimbrook::util
