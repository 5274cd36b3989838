// The frames of caller-thread writes (group commit) waiting for their log:
// queued in commit order by the threads that acknowledged them, taken by
// whoever appends to the log next, and counted until they are durable.
//
// Each frame gets a sequence number and its queueing time. Frames are taken
// from the head and written in order, so "durable through n" covers every
// frame up to n; the oldest frame not yet durable is the age of the backlog
// (what a crash could lose now). A holder can hold the list: frames queued
// from then on stay until it releases them, whoever asks (see Wal).
//
// Thread-safe: one mutex guards everything; `wait` blocks on a condition
// variable that every change making frames takeable signals.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace nimbrook::storage {

class PendingFrames {
 public:
  using Clock = std::chrono::steady_clock;

  // Whole frames taken out of the list, with the number of writes they hold
  // and the sequence number of the last one.
  struct Taken {
    std::vector<std::uint8_t> bytes;
    std::uint64_t records = 0;
    std::uint64_t last_seq = 0;
  };

  // Appends one frame holding one write. Returns how long the oldest write
  // not yet durable has waited (zero when it is this one). Throws
  // std::bad_alloc with the frame not queued.
  Clock::duration push(std::span<const std::uint8_t> frame);

  // Takes every frame unless the list is held (then nothing). `recycled` is
  // an emptied buffer from an earlier take: its capacity serves later frames.
  // Throws std::bad_alloc, taking nothing, when frames put back must be
  // joined to those queued after them and memory runs short.
  Taken take(std::vector<std::uint8_t> recycled = {});
  // Takes every frame and holds the list until `release`; throws as `take`
  // does, holding nothing.
  Taken hold();
  void release();
  // Puts frames that could not be written back at the head of the list.
  // Allocates nothing, so that frames taken are never lost on the way back.
  // REQUIRES: no other taken frames are out (one taker at a time: the log's
  // writer under its mutex, or the holder).
  void put_back(Taken taken) noexcept;
  // Every frame up to `last_seq` is durable (in the log and synced, or in a
  // table file).
  void mark_durable(std::uint64_t last_seq);

  // How long the oldest write not yet durable has waited; none when every
  // queued write is durable.
  std::optional<Clock::duration> backlog_age() const;
  bool empty() const;  // no frame queued, held or not
  bool held() const;

  // Returns when frames can be taken (queued and not held) or `stop` is set
  // (and `wake` was called after setting it).
  void wait(const std::atomic<bool>& stop);
  // Returns when the list is not held, or after `timeout`.
  void wait_while_held(Clock::duration timeout);
  void wake();

 private:
  bool takeable_locked() const { return records_ != 0 && !held_; }
  // Every queued byte, frames put back first, leaving none queued.
  // REQUIRES: mu_ held. Throws std::bad_alloc with nothing taken.
  std::vector<std::uint8_t> take_bytes_locked(std::vector<std::uint8_t> recycled);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Frames put back: they come before those in bytes_. Kept apart so that
  // putting back allocates nothing; joined at the next take.
  std::vector<std::uint8_t> returned_;   // guarded by mu_
  std::vector<std::uint8_t> bytes_;      // guarded by mu_
  std::uint64_t records_ = 0;            // guarded by mu_: frames in returned_ and bytes_
  std::uint64_t queued_seq_ = 0;         // guarded by mu_: the last frame's number
  std::uint64_t durable_seq_ = 0;        // guarded by mu_
  std::deque<Clock::time_point> times_;  // guarded by mu_: queueing times after durable_seq_
  bool held_ = false;                    // guarded by mu_
};

}  // namespace nimbrook::storage
