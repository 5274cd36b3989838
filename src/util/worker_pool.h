// Threads that share the tasks of one call with the thread that makes it.
//
// `run(count, task)` calls task(i) once for every i in [0, count) and
// returns when all have returned. The calling thread, like the pool's
// threads, claims the next unclaimed index until none is left, so every
// task runs even when no thread could be started; the pool starts its
// threads on the first run that can use them, at most `max_threads`. One
// run uses the threads at a time: a run that finds them busy (another
// thread's run, or a task's own nested run) does its tasks on its caller,
// in order. An exception a task throws is thrown by `run` once every task
// has returned (the first one, if several throw). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/condition.h"

namespace nimbrook::util {

class WorkerPool {
 public:
  // Threads are named `name` followed by their number from 1.
  WorkerPool(std::string name, std::size_t max_threads);
  ~WorkerPool();  // stops and joins the threads; no run may be under way
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(std::size_t count, const std::function<void(std::size_t)>& task);

  // Threads started so far.
  std::size_t thread_count() const;

 private:
  void start_threads(std::size_t wanted);  // REQUIRES: run_mu_ held
  void work();
  // Claims and runs tasks of the current run until none is left.
  // REQUIRES: `lock` holds mu_; holds it again on return.
  void drain(std::unique_lock<std::mutex>& lock);

  const std::string name_;
  const std::size_t max_threads_;
  std::mutex run_mu_;  // held by the run that uses the threads
  std::vector<std::thread> threads_;  // guarded by run_mu_ (and joined at destruction)

  mutable std::mutex mu_;
  Condition changed_;  // a run began or ended, a task finished, or the pool stops
  const std::function<void(std::size_t)>* task_ = nullptr;  // guarded by mu_
  std::size_t next_ = 0;      // the next index to claim; guarded by mu_
  std::size_t count_ = 0;     // guarded by mu_
  std::size_t unfinished_ = 0;  // tasks of the run not yet returned; guarded by mu_
  std::size_t started_ = 0;     // threads_.size(), for thread_count; guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  std::exception_ptr failure_;  // the first exception of the run; guarded by mu_
};

}  // namespace nimbrook::util
