#include "util/condition.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace nimbrook::util {
namespace {

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val,
           const struct timespec* timeout, std::uint32_t val3) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, val, timeout, nullptr,
                   val3);
}

}  // namespace

void Condition::notify_all() {
  seq_.fetch_add(1, std::memory_order_seq_cst);
  // A waiter counts itself in sleepers_ while holding the mutex, before it
  // notes seq_. The state change that precedes this notification was made
  // under that mutex, so either the waiter saw the change and does not sleep,
  // or its count is visible here. Skipping the system call is then safe.
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  futex(&seq_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
}

void Condition::wait(std::unique_lock<std::mutex>& lock) { sleep(lock, nullptr); }

bool Condition::wait_until(std::unique_lock<std::mutex>& lock, Deadline deadline) {
  return sleep(lock, &deadline);
}

bool Condition::sleep(std::unique_lock<std::mutex>& lock, const Deadline* deadline) {
  struct timespec abs_time {};
  if (deadline != nullptr) {
    if (std::chrono::steady_clock::now() >= *deadline) return false;
    // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET uses for
    // absolute time-outs.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        deadline->time_since_epoch()).count();
    abs_time.tv_sec = static_cast<time_t>(ns / 1000000000);
    abs_time.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  const std::uint32_t seen = seq_.load(std::memory_order_seq_cst);
  lock.unlock();
  long rc;
  if (deadline == nullptr) {
    rc = futex(&seq_, FUTEX_WAIT_PRIVATE, seen, nullptr, 0);
  } else {
    rc = futex(&seq_, FUTEX_WAIT_BITSET_PRIVATE, seen, &abs_time, FUTEX_BITSET_MATCH_ANY);
  }
  const bool timed_out = rc != 0 && errno == ETIMEDOUT;
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  lock.lock();
  return !timed_out;
}

}  // namespace nimbrook::util
