// Group commit: caller threads queue the log frames of the writes they
// acknowledge in their shard's `Wal` (Wal::enqueue), and one background
// thread per shard ("nb-gwal-<shard>") appends each shard's queued frames
// with a single write and a single data sync whenever there are any. Shards
// never wait for one another: each is synced as soon as its own frames come.
//
// The window a crash can lose is bounded from both sides: the thread takes
// frames as soon as they are queued, and a writer whose shard's oldest
// undurable write is older than `kMaxUnsyncedAge` waits, writing and syncing
// the queue itself (Wal::bound_backlog), before it acknowledges more.
//
// A failed write or sync is cut back out of the log by the `Wal`; the frames
// stay queued and are tried again after a pause. The `Wal` remembers the
// failure, so the writers of the shard can see that acknowledged writes may
// be missing from its log (see wal.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "error.h"
#include "storage/wal.h"

namespace nimbrook::storage {

// How long an acknowledged caller-thread write may wait for its sync before
// the next write of its shard waits for it. A log sync takes about half a
// millisecond on a quiet disk and several on a busy one; a bound near that
// makes writers sync the log themselves again and again (2 ms cost a busy
// machine half its put throughput), while 10 ms is met by the thread alone
// nearly always and still caps what a crash can lose.
inline constexpr std::chrono::microseconds kMaxUnsyncedAge{10000};

class DurabilityThread {
 public:
  // Starts one thread per log (index = shard). `retry_pause_us` is the pause
  // before a failed write is tried again. `on_exit` runs when a thread ends
  // for any reason (the caller-thread path turns itself off there). Failure
  // to start a thread is Io; the threads started are stopped then.
  [[nodiscard]] static Result<std::unique_ptr<DurabilityThread>> spawn(
      std::vector<std::shared_ptr<Wal>> logs, std::uint64_t retry_pause_us,
      std::function<void()> on_exit = {});

  // Writes everything still queued (held queues included once released),
  // then stops and joins the threads. A second call does nothing. In a
  // forked child (which does not have the threads) it only marks them stopped.
  void shutdown();
  ~DurabilityThread() { shutdown(); }

 private:
  DurabilityThread(std::vector<std::shared_ptr<Wal>> logs, std::uint64_t retry_pause_us);
  void run_shard(std::size_t shard);

  std::vector<std::shared_ptr<Wal>> logs_;
  const std::chrono::microseconds retry_pause_;
  std::atomic<bool> shutdown_{false};
  std::vector<std::thread> threads_;
  const int owner_pid_;  // the process that started the threads
  std::mutex join_mu_;
};

}  // namespace nimbrook::storage
