// A condition variable built directly on a Linux futex.
//
// Why not std::condition_variable: glibc's condition variable (2.36, as on
// Debian 12) lost notify_one wake-ups here: producers of a full one-slot
// channel slept on although the slot was free, the signal parked in a waiter
// group that no thread waited in any more; the stress test hung within a few
// hundred runs. This one is a sequence number: a waiter notes it while
// holding the mutex, releases the mutex and sleeps only while the number is
// unchanged (the kernel compares atomically); a notification bumps it and
// wakes every sleeper, so nothing can be lost in between.
//
// Contract as for std::condition_variable: change the guarded state while
// holding the mutex, then notify (with or without the mutex held). Waits may
// return spuriously; the predicate forms loop. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace nimbrook::util {

class Condition {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Wakes every thread waiting now.
  void notify_all();

  // REQUIRES: `lock` owns its mutex. Releases it while asleep and holds it
  // again on return.
  void wait(std::unique_lock<std::mutex>& lock);
  // As wait(); returns false once `deadline` (monotonic clock) has passed.
  bool wait_until(std::unique_lock<std::mutex>& lock, Deadline deadline);

  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) wait(lock);
  }
  // Returns pred() as it stands when the wait ends (false: timed out).
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, Deadline deadline, Pred pred) {
    while (!pred()) {
      if (!wait_until(lock, deadline)) return pred();
    }
    return true;
  }

 private:
  // Returns false on time-out.
  bool sleep(std::unique_lock<std::mutex>& lock, const Deadline* deadline);

  std::atomic<std::uint32_t> seq_{0};      // bumped by every notification
  std::atomic<std::uint32_t> sleepers_{0}; // waiters between noting seq_ and waking
};

}  // namespace nimbrook::util
