#include "storage/group_wal.h"

#include <cassert>
#include <chrono>

#include <unistd.h>

#include "util/log.h"
#include "util/thread.h"

namespace nimbrook::storage {
namespace {

// At shutdown a shard whose frames keep failing is given up after this many
// attempts, so that closing always ends.
constexpr int kShutdownAttempts = 3;

}  // namespace

WalBatchQueue::WalBatchQueue(std::size_t shard_count) {
  shards_.reserve(shard_count);
  for (std::size_t i = 0; i < shard_count; ++i) shards_.push_back(std::make_unique<ShardQueue>());
}

void WalBatchQueue::enqueue(std::size_t shard, std::span<const std::uint8_t> frame) {
  {
    ShardQueue& q = *shards_[shard];
    std::lock_guard lock(q.mu);
    q.pending.bytes.insert(q.pending.bytes.end(), frame.begin(), frame.end());
    q.pending.records += 1;
  }
  notify();
}

WalBatchQueue::Taken WalBatchQueue::take(std::size_t shard, std::vector<std::uint8_t> recycled) {
  ShardQueue& q = *shards_[shard];
  recycled.clear();
  std::lock_guard lock(q.mu);
  if (q.held) return {std::move(recycled), 0};
  Taken taken = std::exchange(q.pending, Taken{std::move(recycled), 0});
  return taken;
}

void WalBatchQueue::put_back(std::size_t shard, Taken taken) {
  ShardQueue& q = *shards_[shard];
  std::lock_guard lock(q.mu);
  taken.bytes.insert(taken.bytes.end(), q.pending.bytes.begin(), q.pending.bytes.end());
  taken.records += q.pending.records;
  q.pending = std::move(taken);
}

WalBatchQueue::Taken WalBatchQueue::hold_and_take(std::size_t shard) {
  ShardQueue& q = *shards_[shard];
  std::lock_guard lock(q.mu);
  q.held = true;
  return std::exchange(q.pending, Taken{});
}

void WalBatchQueue::release(std::size_t shard) {
  {
    ShardQueue& q = *shards_[shard];
    std::lock_guard lock(q.mu);
    q.held = false;
  }
  notify();
}

bool WalBatchQueue::all_empty() const {
  for (const auto& q : shards_) {
    std::lock_guard lock(q->mu);
    if (q->pending.records != 0) return false;
  }
  return true;
}

void WalBatchQueue::wait(std::uint64_t timeout_us, const std::atomic<bool>& shutdown) {
  std::unique_lock lock(notify_mu_);
  notify_cv_.wait_for(lock, std::chrono::microseconds(timeout_us), [&] {
    return pending_.load(std::memory_order_acquire) || shutdown.load(std::memory_order_acquire);
  });
  pending_.store(false, std::memory_order_release);
}

void WalBatchQueue::notify() {
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;  // a wake-up is already due
  // Taking the mutex orders this notify after the waiter's predicate check,
  // so the wake-up cannot be lost.
  { std::lock_guard lock(notify_mu_); }
  notify_cv_.notify_one();
}

DurabilityThread::DurabilityThread(std::shared_ptr<WalBatchQueue> queue,
                                   std::vector<std::shared_ptr<Wal>> logs,
                                   std::uint64_t interval_us)
    : queue_(std::move(queue)),
      logs_(std::move(logs)),
      spare_(logs_.size()),
      interval_us_(interval_us),
      owner_pid_(::getpid()) {}

Result<std::unique_ptr<DurabilityThread>> DurabilityThread::spawn(
    std::shared_ptr<WalBatchQueue> queue, std::vector<std::shared_ptr<Wal>> logs,
    std::uint64_t interval_us, std::function<void()> on_exit) {
  assert(queue->shard_count() == logs.size());
  std::unique_ptr<DurabilityThread> self(
      new DurabilityThread(std::move(queue), std::move(logs), interval_us));
  DurabilityThread* raw = self.get();
  self->thread_ = NB_TRY(util::spawn_named("nimbrook-group-wal", [raw, on_exit = std::move(on_exit)] {
    raw->run_loop();
    if (on_exit) on_exit();
  }));
  return self;
}

void DurabilityThread::run_loop() {
  int failed_at_shutdown = 0;
  for (;;) {
    queue_->wait(interval_us_, shutdown_);
    bool ok = flush_all();
    if (!shutdown_.load(std::memory_order_acquire)) continue;
    if (!ok && ++failed_at_shutdown >= kShutdownAttempts) {
      // Not a loss yet: each shard whose log failed writes its memtable,
      // which holds these writes, to a table file as it closes.
      util::log(util::LogLevel::Warn,
                "group WAL: giving up on unwritable frames at shutdown; their shards flush them "
                "to table files as they close");
      return;
    }
    if (queue_->all_empty()) {
      flush_all();
      return;
    }
    // Frames remain (a shard holds its queue while it flushes, or a write
    // failed): pause briefly instead of spinning, then try again.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool DurabilityThread::flush_all() {
  bool all_written = true;
  for (std::size_t shard = 0; shard < logs_.size(); ++shard) {
    WalBatchQueue::Taken taken = queue_->take(shard, std::move(spare_[shard]));
    if (taken.records == 0) {
      spare_[shard] = std::move(taken.bytes);
      continue;
    }
    const bool failed_before = logs_[shard]->failed();
    Status st = logs_[shard]->append_frames(taken.bytes, taken.records, Wal::SyncPolicy::Always);
    if (!st) {
      // Once per failure, not once per retry.
      if (!failed_before) {
        util::log(util::LogLevel::Error, "group WAL write failed for shard " +
                                             std::to_string(shard) + ": " + st.error().to_string());
      }
      queue_->put_back(shard, std::move(taken));
      all_written = false;
      continue;
    }
    spare_[shard] = std::move(taken.bytes);
  }
  return all_written;
}

void DurabilityThread::shutdown() {
  std::lock_guard lock(join_mu_);
  shutdown_.store(true, std::memory_order_release);
  queue_->notify();
  if (!thread_.joinable()) return;
  if (::getpid() != owner_pid_) {
    // A forked child has no such thread: joining would wait forever, and a
    // joinable std::thread must not be destroyed, so its handle is leaked.
    new std::thread(std::move(thread_));
    return;
  }
  thread_.join();
}

}  // namespace nimbrook::storage
