/*
 * Select's wake-up flag: wake sets it under the mutex and notifies; each wait clears it on return,
 * so the next wait blocks until another wake.
 */
#include "util/channel.h"

namespace nimbrook::util::channel_detail {

void SelectWaiter::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

bool SelectWaiter::wait_until(Deadline deadline) {
  std::unique_lock lock(mutex_);
  const bool woken = cv_.wait_until(lock, deadline, [&] { return woken_; });
  woken_ = false;
  return woken;
}

void SelectWaiter::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return woken_; });
  woken_ = false;
}

}  // namespace nimbrook::util::channel_detail
