#include "storage/group_wal.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "util/log.h"
#include "util/thread.h"

namespace nimbrook::storage {
namespace {

// At shutdown a shard whose frames keep failing is given up after this many
// attempts, so that closing always ends.
constexpr int kShutdownAttempts = 3;
// The least pause before frames that could not be written are tried again.
constexpr std::chrono::microseconds kLeastRetryPause{200};

}  // namespace

DurabilityThread::DurabilityThread(std::vector<std::shared_ptr<Wal>> logs,
                                   std::uint64_t retry_pause_us)
    : logs_(std::move(logs)),
      retry_pause_(std::max(std::chrono::microseconds(retry_pause_us), kLeastRetryPause)),
      owner_pid_(::getpid()) {}

Result<std::unique_ptr<DurabilityThread>> DurabilityThread::spawn(
    std::vector<std::shared_ptr<Wal>> logs, std::uint64_t retry_pause_us,
    std::function<void()> on_exit) {
  std::unique_ptr<DurabilityThread> self(new DurabilityThread(std::move(logs), retry_pause_us));
  DurabilityThread* raw = self.get();
  // Room first: a started thread whose handle could not be kept would end
  // the process when the handle is dropped.
  raw->threads_.reserve(raw->logs_.size());
  for (std::size_t shard = 0; shard < raw->logs_.size(); ++shard) {
    // On failure `self` goes out of scope, and shutdown stops what started.
    raw->threads_.push_back(
        NB_TRY(util::spawn_named("nb-gwal-" + std::to_string(shard), [raw, shard, on_exit] {
          // However the thread ends, an exception included.
          struct AtExit {
            const std::function<void()>& run;
            ~AtExit() {
              if (run) run();
            }
          } at_exit{on_exit};
          raw->run_shard(shard);
        })));
  }
  return self;
}

void DurabilityThread::run_shard(std::size_t shard) {
  Wal& wal = *logs_[shard];
  int failed_at_shutdown = 0;
  bool short_of_memory = false;
  for (;;) {
    wal.wait_for_pending(shutdown_);
    const bool failed_before = wal.failed();
    Wal::Stage stage = Wal::Stage::Write;
    Status written;
    try {
      written = wal.write_pending(&stage);
      short_of_memory = false;
    } catch (const std::bad_alloc&) {
      // The frames went back to the queue: they are tried again after the
      // pause, like frames the disk refused.
      if (!short_of_memory) {
        util::log_safely(
            util::LogLevel::Error,
            [&] {
              return "group WAL: out of memory writing the log of shard " + std::to_string(shard);
            },
            "group WAL: out of memory writing a log");
      }
      short_of_memory = true;
      written = fail(NimbrookError(ErrorKind::OutOfMemory));
    }
    // Once per failure, not once per retry.
    if (!written && !failed_before && !short_of_memory) {
      util::log_safely(
          util::LogLevel::Error,
          [&] {
            return std::string(stage == Wal::Stage::Sync ? "group WAL sync failed for shard "
                                                         : "group WAL write failed for shard ") +
                   std::to_string(shard) + ": " + written.error().detail();
          },
          "group WAL write or sync failed");
    }
    const bool stopping = shutdown_.load(std::memory_order_acquire);
    if (stopping) {
      if (!written && ++failed_at_shutdown >= kShutdownAttempts) {
        // Not a loss yet: a shard whose log failed writes its memtable,
        // which holds these writes, to a table file as it closes.
        util::log_safely(
            util::LogLevel::Warn,
            [&] {
              return "group WAL: giving up on unwritable frames of shard " + std::to_string(shard) +
                     " at shutdown; the shard flushes them to a table file as it closes";
            },
            "group WAL: giving up on unwritable frames at shutdown");
        // Frames that memory kept out of the log did not fail the log: they
        // must, so that the shard flushes them as it closes.
        wal.remember_failure(written.error());
        return;
      }
      if (wal.pending_empty()) return;
    }
    // A failed write, or frames left at shutdown (the shard may hold its
    // queue while it flushes): pause instead of spinning.
    if (!written || stopping) std::this_thread::sleep_for(retry_pause_);
  }
}

void DurabilityThread::shutdown() {
  std::lock_guard lock(join_mu_);
  shutdown_.store(true, std::memory_order_release);
  for (const auto& log : logs_) log->wake_pending_waiter();
  if (::getpid() != owner_pid_) {
    // A forked child has no such threads: joining would wait forever, and a
    // joinable std::thread must not be destroyed, so the handles are leaked.
    for (std::thread& t : threads_) {
      if (t.joinable()) new std::thread(std::move(t));
    }
    threads_.clear();
    return;
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace nimbrook::storage
