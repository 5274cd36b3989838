/*
 * Runs one indexed batch at a time across the caller and threads started on first need. run
 * publishes the task under mu_ and wakes the workers through changed_, then claims indices itself.
 * Each participant claims the next index under mu_ and runs the task unlocked.
 */
#include "util/worker_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "util/thread.h"

namespace nimbrook::util {

WorkerPool::WorkerPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mu_);
  return started_;
}

void WorkerPool::start_threads(std::size_t wanted) {
  // Room first: a started thread that could not be kept would end the
  // process when its handle is dropped.
  threads_.reserve(std::min(wanted, max_threads_));
  while (threads_.size() < std::min(wanted, max_threads_)) {
    auto thread = spawn_named(name_ + std::to_string(threads_.size() + 1), [this] { work(); });
    // Without more threads the tasks run on the threads there are.
    if (!thread) return;
    threads_.push_back(std::move(*thread));
    std::lock_guard lock(mu_);
    started_ = threads_.size();
  }
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::unique_lock run_lock(run_mu_, std::try_to_lock);
  if (!run_lock.owns_lock() || count < 2) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  // count - 1 threads suffice because the caller takes tasks too.
  start_threads(count - 1);
  std::unique_lock lock(mu_);
  task_ = &task;
  next_ = 0;
  count_ = count;
  unfinished_ = count;
  failure_ = nullptr;
  // Unlocked before notifying, so woken workers do not block on mu_ at once.
  lock.unlock();
  changed_.notify_all();
  lock.lock();
  drain(lock);
  // Tasks that workers claimed may still be running after drain returns; waiting keeps `task`
  // alive until they finish.
  changed_.wait(lock, [this] { return unfinished_ == 0; });
  task_ = nullptr;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void WorkerPool::drain(std::unique_lock<std::mutex>& lock) {
  while (task_ != nullptr && next_ < count_) {
    const std::size_t index = next_++;
    const auto* task = task_;
    lock.unlock();
    std::exception_ptr thrown;
    try {
      (*task)(index);
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    // Keeps only the first exception recorded; later ones are dropped.
    if (thrown && !failure_) failure_ = std::move(thrown);
    if (--unfinished_ == 0) changed_.notify_all();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || (task_ != nullptr && next_ < count_); });
    // Checked first, so a stopping pool exits without claiming more tasks.
    if (stopping_) return;
    drain(lock);
  }
}

}  // namespace nimbrook::util
