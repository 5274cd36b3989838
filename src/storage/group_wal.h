// Group commit: caller threads queue encoded log frames per shard and one
// background thread ("nimbrook-group-wal") appends each shard's queued frames
// with a single write and a single data sync per wake-up.
//
// The thread writes through the shard's own `Wal` (shared with the shard
// thread), whose mutex keeps frames of the two writers apart. A shard may
// *hold* its queue while it flushes: held frames stay queued, so a log
// truncation at the end of the flush never removes frames of writes that are
// not in the flushed table file (they belong to the new active memtable).
// A failed write or sync is cut back out of the log by the `Wal`; the frames
// are put back at the head of the queue and tried again at the next wake-up.
// The `Wal` remembers the failure, so the writers of the shard can see that
// acknowledged writes may be missing from its log (see wal.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "error.h"
#include "storage/wal.h"

namespace nimbrook::storage {

class WalBatchQueue {
 public:
  explicit WalBatchQueue(std::size_t shard_count);

  // Appends one frame (holding one write) to the shard's list and wakes the thread.
  void enqueue(std::size_t shard, std::span<const std::uint8_t> frame);

  // Every queued frame of a shard, concatenated, with their write count.
  struct Taken {
    std::vector<std::uint8_t> bytes;
    std::uint64_t records = 0;
  };
  // Takes every queued frame of `shard` unless the shard is held (then
  // nothing). `recycled` is an emptied buffer from an earlier take; its
  // capacity is kept for later frames, so steady traffic allocates nothing.
  Taken take(std::size_t shard, std::vector<std::uint8_t> recycled = {});
  // Puts frames that could not be written back at the head of the list.
  void put_back(std::size_t shard, Taken taken);

  // Marks the shard held and takes its queued frames: from now on `take`
  // leaves its frames queued until `release`.
  Taken hold_and_take(std::size_t shard);
  void release(std::size_t shard);

  bool all_empty() const;
  std::size_t shard_count() const { return shards_.size(); }

  // The thread's wait: returns when something was queued or `notify` was
  // called since the last wait, or after `timeout_us`.
  void wait(std::uint64_t timeout_us, const std::atomic<bool>& shutdown);
  void notify();

 private:
  struct ShardQueue {
    mutable std::mutex mu;
    Taken pending;      // guarded by mu
    bool held = false;  // guarded by mu
  };
  std::vector<std::unique_ptr<ShardQueue>> shards_;
  std::mutex notify_mu_;
  std::condition_variable notify_cv_;
  // Set by `notify` until the thread wakes: while it is set, further
  // enqueues skip the condition variable (one wake-up per batch, not per frame).
  std::atomic<bool> pending_{false};
};

class DurabilityThread {
 public:
  // Starts the thread over the shards' logs (index = shard). `on_exit` runs
  // on the thread when it ends for any reason (the caller-thread path turns
  // itself off there). Failure to start is Io.
  [[nodiscard]] static Result<std::unique_ptr<DurabilityThread>> spawn(
      std::shared_ptr<WalBatchQueue> queue, std::vector<std::shared_ptr<Wal>> logs,
      std::uint64_t interval_us, std::function<void()> on_exit = {});

  // Writes everything still queued (held shards included once released),
  // then stops and joins the thread. A second call does nothing. In a forked
  // child (which does not have the thread) it only marks the thread stopped.
  void shutdown();
  ~DurabilityThread() { shutdown(); }

 private:
  DurabilityThread(std::shared_ptr<WalBatchQueue> queue, std::vector<std::shared_ptr<Wal>> logs,
                   std::uint64_t interval_us);
  void run_loop();
  // Writes and syncs every shard's queued frames; false when some shard's
  // frames could not be written (they are queued again).
  bool flush_all();

  std::shared_ptr<WalBatchQueue> queue_;
  std::vector<std::shared_ptr<Wal>> logs_;
  std::vector<std::vector<std::uint8_t>> spare_;  // one recycled buffer per shard
  const std::uint64_t interval_us_;
  std::atomic<bool> shutdown_{false};
  std::thread thread_;
  const int owner_pid_;  // the process that started the thread
  std::mutex join_mu_;
};

}  // namespace nimbrook::storage
