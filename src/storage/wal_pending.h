// The frames of caller-thread writes (group commit) waiting for their log:
// queued in commit order by the threads that acknowledged them, taken by
// whoever appends to the log next, and counted until they are durable.
//
// Each frame gets a sequence number and its queueing time. Frames are taken
// from the head and written in order; the oldest frame not yet durable is
// the age of the backlog (what a crash could lose now). A holder can hold
// the list: frames queued from then on stay until it releases them, whoever
// asks (see Wal).
//
// Frames out at once. Two takers can hold frames together: the log's writer
// (takes are serialised by the Wal's mutex) and the holder, whose frames are
// all newer. Each taker that fails puts its frames back; they go back in
// sequence order, ahead of every newer frame, into room made when they were
// taken. So no frame taken is ever dropped, however many takers fail, and
// the list always yields its frames in the order they were acknowledged.
// Durability is counted frame by frame: marking one taker's frames durable
// never counts older frames another taker put back.
//
// Thread-safe: one mutex guards everything; `wait` blocks on a condition
// variable that every change making frames takeable signals.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace nimbrook::storage {

class PendingFrames;

// Whole frames with the number of writes they hold and the sequence numbers
// of the first and last of them.
struct PendingRun {
  std::vector<std::uint8_t> bytes;
  std::uint64_t records = 0;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
};

// Frames taken out of a PendingFrames list, in the order they were queued.
// Every frame numbered from `first_seq` to `last_seq` that is not durable is
// among them. Move-only: each carries the room to put it back.
class TakenFrames : public PendingRun {
 public:
  TakenFrames() = default;
  TakenFrames(TakenFrames&&) noexcept = default;
  TakenFrames& operator=(TakenFrames&&) noexcept = default;
  TakenFrames(const TakenFrames&) = delete;
  TakenFrames& operator=(const TakenFrames&) = delete;

 private:
  friend class PendingFrames;
  // A node of the list of frames put back, made when they were taken (or
  // left by an earlier take); empty when nothing was taken.
  std::list<PendingRun> slot_;
};

class PendingFrames {
 public:
  using Clock = std::chrono::steady_clock;
  using Taken = TakenFrames;

  // Appends one frame holding one write. Returns how long the oldest write
  // not yet durable has waited (zero when it is this one). Throws
  // std::bad_alloc with the frame not queued.
  Clock::duration push(std::span<const std::uint8_t> frame);

  // Takes every frame unless the list is held (then nothing). `recycled` is
  // an earlier take, written or dropped: its buffer's capacity and its room
  // serve this one. Throws std::bad_alloc, taking nothing, when memory runs
  // short for the room to put the frames back or for joining frames put
  // back to those queued after them.
  // REQUIRES: the frames of every earlier take are written or put back (the
  // Wal takes under its mutex); only a holder's may be out.
  Taken take(Taken recycled = {});
  // Takes every frame and holds the list until `release`; throws as `take`
  // does, holding nothing. REQUIRES: the list is not held.
  Taken hold();
  void release();
  // Takes the frames put back, and none queued after them, held or not:
  // while the list is held, those a writer put back are older than the
  // holder's and must reach the log first. Throws as `take` does.
  // REQUIRES: as `take`.
  Taken take_put_back(Taken recycled = {});
  // Puts frames that could not be written back into the list, ahead of every
  // newer frame and behind every older one. Allocates nothing (the room was
  // made when they were taken), so that frames taken are never lost on the
  // way back.
  void put_back(Taken taken) noexcept;
  // The frames `taken` holds are durable (in the log and synced, or in a
  // table file). Frames outside it stay counted, older ones included.
  void mark_durable(const Taken& taken);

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
  // A frame's queueing time, until the durable ones at the head are dropped.
  struct Waiting {
    Clock::time_point queued_at;
    bool durable = false;
  };

  bool takeable_locked() const { return records_ != 0 && !held_; }
  // `recycled` holding no frames (its buffer's capacity and room kept).
  static Taken emptied(Taken recycled);
  // Moves the frames put back, and those queued after them when
  // `with_queued`, into `into`, in sequence order, leaving none of them
  // queued. REQUIRES: mu_ held, something to take. Throws std::bad_alloc
  // with nothing taken.
  Taken take_locked(Taken into, bool with_queued);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Frames put back, each taker's apart, oldest first; all come before
  // those in bytes_. Kept apart so that putting back allocates nothing;
  // joined when taken.
  std::list<PendingRun> returned_;   // guarded by mu_
  std::vector<std::uint8_t> bytes_;  // guarded by mu_: frames queued since the last take
  std::uint64_t bytes_records_ = 0;  // guarded by mu_: frames in bytes_
  std::uint64_t records_ = 0;        // guarded by mu_: frames in returned_ and bytes_
  std::uint64_t queued_seq_ = 0;     // guarded by mu_: the last frame's number
  // guarded by mu_: from the oldest frame not durable (numbered
  // first_waiting_seq_) on; its head is never durable.
  std::deque<Waiting> waiting_;
  std::uint64_t first_waiting_seq_ = 1;  // guarded by mu_
  bool held_ = false;                    // guarded by mu_
};

}  // namespace nimbrook::storage
