#include "storage/wal_pending.h"

#include <cassert>
#include <utility>

namespace nimbrook::storage {

PendingFrames::Clock::duration PendingFrames::push(std::span<const std::uint8_t> frame) {
  const Clock::time_point now = Clock::now();
  bool wake_taker = false;
  Clock::duration age{};
  {
    std::lock_guard lock(mu_);
    times_.push_back(now);
    try {
      bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    } catch (...) {
      times_.pop_back();
      throw;
    }
    wake_taker = records_ == 0 && !held_;
    ++records_;
    ++queued_seq_;
    age = now - times_.front();
  }
  // A taker waiting now found nothing to take; later pushes find it busy or
  // about to look again.
  if (wake_taker) changed_.notify_all();
  return age;
}

std::vector<std::uint8_t> PendingFrames::take_bytes_locked(std::vector<std::uint8_t> recycled) {
  if (returned_.empty()) return std::exchange(bytes_, std::move(recycled));
  // A range inserted at the end either goes in whole or leaves the vector
  // as it was.
  returned_.insert(returned_.end(), bytes_.begin(), bytes_.end());
  bytes_.clear();
  return std::exchange(returned_, {});
}

PendingFrames::Taken PendingFrames::take(std::vector<std::uint8_t> recycled) {
  recycled.clear();
  std::lock_guard lock(mu_);
  if (held_ || records_ == 0) return Taken{std::move(recycled), 0, 0};
  Taken taken{take_bytes_locked(std::move(recycled)), records_, queued_seq_};
  records_ = 0;
  return taken;
}

PendingFrames::Taken PendingFrames::hold() {
  std::lock_guard lock(mu_);
  Taken taken{take_bytes_locked({}), records_, queued_seq_};
  held_ = true;
  records_ = 0;
  return taken;
}

void PendingFrames::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

void PendingFrames::put_back(Taken taken) noexcept {
  if (taken.records == 0) return;
  {
    std::lock_guard lock(mu_);
    assert(returned_.empty());
    returned_ = std::move(taken.bytes);
    records_ += taken.records;
  }
  changed_.notify_all();
}

void PendingFrames::mark_durable(std::uint64_t last_seq) {
  std::lock_guard lock(mu_);
  // times_ holds the frames after durable_seq_, oldest first.
  while (durable_seq_ < last_seq && !times_.empty()) {
    ++durable_seq_;
    times_.pop_front();
  }
}

std::optional<PendingFrames::Clock::duration> PendingFrames::backlog_age() const {
  std::lock_guard lock(mu_);
  if (times_.empty()) return std::nullopt;
  return Clock::now() - times_.front();
}

bool PendingFrames::empty() const {
  std::lock_guard lock(mu_);
  return records_ == 0;
}

bool PendingFrames::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void PendingFrames::wait(const std::atomic<bool>& stop) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return takeable_locked() || stop.load(std::memory_order_acquire); });
}

void PendingFrames::wait_while_held(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return !held_; });
}

void PendingFrames::wake() {
  // Taking the mutex orders this after a waiter's check of its predicate.
  { std::lock_guard lock(mu_); }
  changed_.notify_all();
}

}  // namespace nimbrook::storage
