#include "storage/wal_pending.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace nimbrook::storage {

PendingFrames::Clock::duration PendingFrames::push(std::span<const std::uint8_t> frame) {
  const Clock::time_point now = Clock::now();
  bool wake_taker = false;
  Clock::duration age{};
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(Waiting{now});
    try {
      bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    } catch (...) {
      waiting_.pop_back();
      throw;
    }
    wake_taker = records_ == 0 && !held_;
    ++records_;
    ++bytes_records_;
    ++queued_seq_;
    age = now - waiting_.front().queued_at;
  }
  // A taker waiting now found nothing to take; later pushes find it busy or
  // about to look again.
  if (wake_taker) changed_.notify_all();
  return age;
}

PendingFrames::Taken PendingFrames::emptied(Taken recycled) {
  recycled.bytes.clear();
  recycled.records = 0;
  recycled.first_seq = 0;
  recycled.last_seq = 0;
  return recycled;
}

PendingFrames::Taken PendingFrames::take_locked(Taken into, bool with_queued) {
  const bool queued = with_queued && bytes_records_ != 0;
  assert(queued || !returned_.empty());
  into.bytes.clear();
  // What can fail comes first: the room to put these frames back (a node of
  // returned_ serves when there is one) and the buffer that joins them.
  if (into.slot_.empty() && returned_.empty()) into.slot_.emplace_back();
  if (returned_.empty()) {
    // Only frames queued since the last take: the buffer itself changes
    // hands, and the recycled one takes the next frames.
    into.bytes.swap(bytes_);
    into.records = 0;
    into.first_seq = queued_seq_ - bytes_records_ + 1;
  } else if (returned_.size() == 1 && !queued) {
    into.bytes.swap(returned_.front().bytes);
  } else {
    std::size_t total = queued ? bytes_.size() : 0;
    for (const PendingRun& run : returned_) total += run.bytes.size();
    into.bytes.reserve(total);
    // Within the capacity reserved: these inserts cannot fail.
    for (const PendingRun& run : returned_) {
      into.bytes.insert(into.bytes.end(), run.bytes.begin(), run.bytes.end());
    }
    if (queued) into.bytes.insert(into.bytes.end(), bytes_.begin(), bytes_.end());
  }
  if (!returned_.empty()) {
    into.records = 0;
    into.first_seq = returned_.front().first_seq;
    into.last_seq = returned_.back().last_seq;
    for (const PendingRun& run : returned_) into.records += run.records;
    if (into.slot_.empty()) into.slot_.splice(into.slot_.begin(), returned_, returned_.begin());
    returned_.clear();
    into.slot_.front() = PendingRun{};  // the room keeps no copy of the frames
  }
  if (queued) {
    into.records += bytes_records_;
    into.last_seq = queued_seq_;
    bytes_.clear();
    bytes_records_ = 0;
  }
  records_ -= into.records;
  return into;
}

PendingFrames::Taken PendingFrames::take(Taken recycled) {
  std::lock_guard lock(mu_);
  if (held_ || records_ == 0) return emptied(std::move(recycled));
  return take_locked(std::move(recycled), true);
}

PendingFrames::Taken PendingFrames::hold() {
  std::lock_guard lock(mu_);
  assert(!held_);
  Taken taken = records_ == 0 ? Taken{} : take_locked({}, true);
  held_ = true;
  return taken;
}

void PendingFrames::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

PendingFrames::Taken PendingFrames::take_put_back(Taken recycled) {
  std::lock_guard lock(mu_);
  if (returned_.empty()) return emptied(std::move(recycled));
  return take_locked(std::move(recycled), false);
}

void PendingFrames::put_back(Taken taken) noexcept {
  if (taken.records == 0) return;
  // Room was made when the frames were taken.
  assert(taken.slot_.size() == 1);
  PendingRun& run = taken.slot_.front();
  run = std::move(static_cast<PendingRun&>(taken));
  {
    std::lock_guard lock(mu_);
    // Takers hold disjoint runs of frames, and every frame queued meanwhile
    // is newer than theirs: ordering the runs by their first frame keeps
    // every frame in acknowledgement order.
    auto at = returned_.begin();
    while (at != returned_.end() && at->first_seq < run.first_seq) ++at;
    records_ += run.records;
    returned_.splice(at, taken.slot_);
  }
  changed_.notify_all();
}

void PendingFrames::mark_durable(const Taken& taken) {
  if (taken.records == 0) return;
  std::lock_guard lock(mu_);
  // waiting_ holds the frames from first_waiting_seq_ on; only those in the
  // run `taken` covers are marked, so a frame put back by another taker
  // stays counted whatever its number.
  for (std::uint64_t seq = std::max(taken.first_seq, first_waiting_seq_);
       seq <= taken.last_seq && seq - first_waiting_seq_ < waiting_.size(); ++seq) {
    waiting_[seq - first_waiting_seq_].durable = true;
  }
  while (!waiting_.empty() && waiting_.front().durable) {
    waiting_.pop_front();
    ++first_waiting_seq_;
  }
}

std::optional<PendingFrames::Clock::duration> PendingFrames::backlog_age() const {
  std::lock_guard lock(mu_);
  if (waiting_.empty()) return std::nullopt;
  return Clock::now() - waiting_.front().queued_at;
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
