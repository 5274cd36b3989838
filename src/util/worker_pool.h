// Threads that share the tasks of one call with the thread that makes it.
//
// `run(count, task)` calls task(i) once for every i in [0, count) and
// returns when all have returned. The calling thread, like the pool's
// threads, claims the next unclaimed index until none is left, so every
// task runs even when no thread could be started; the pool starts its
// threads on the first run that can use them, at most `max_threads`. One
// run uses the threads at a time: a run that finds them busy (another
// thread's run, or a task's own nested run) does its tasks on its caller,
// in order, stopping at a task that throws. With the threads, an exception
// a task throws is thrown by `run` once every task has returned (the first
// one, if several throw). Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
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

  std::size_t max_threads() const { return max_threads_; }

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
  std::mutex run_mu_;                 // held by the run that uses the threads
  std::vector<std::thread> threads_;  // guarded by run_mu_ (and joined at destruction)

  mutable std::mutex mu_;
  Condition changed_;  // a run began or ended, a task finished, or the pool stops
  const std::function<void(std::size_t)>* task_ = nullptr;  // guarded by mu_
  std::size_t next_ = 0;        // the next index to claim; guarded by mu_
  std::size_t count_ = 0;       // guarded by mu_
  std::size_t unfinished_ = 0;  // tasks of the run not yet returned; guarded by mu_
  std::size_t started_ = 0;     // threads_.size(), for thread_count; guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  std::exception_ptr failure_;  // the first exception of the run; guarded by mu_
};

// How many contiguous parts visit_in_parts cuts `count` indices into: one
// without a pool, else up to one per thread and the caller, each of
// `min_part` indices at least.
inline std::size_t part_count(const WorkerPool* pool, std::size_t count, std::size_t min_part) {
  if (pool == nullptr) return 1;
  const std::size_t parts =
      std::min(pool->max_threads() + 1, count / std::max<std::size_t>(min_part, 1));
  return std::max<std::size_t>(parts, 1);
}
// The first index of part `part` of `parts` over `count` indices.
inline std::size_t part_begin(std::size_t count, std::size_t parts, std::size_t part) {
  return count * part / parts;
}

// Calls visit(i, part) for every i in [0, count), part being the part of
// part_count(pool, count, min_part) that holds i: the parts side by side on
// `pool` when there are two or more, each walking its indices in order and
// stopping at its first failure. The failure returned is the one of the
// lowest index that fails, and every index below it was visited, as in one
// walk in order; indices above it may have been visited too. REQUIRES:
// visit(i, part) changes nothing but what belongs to index i or to part.
template <class Visit>
[[nodiscard]] Status visit_in_parts(WorkerPool* pool, std::size_t count, std::size_t min_part,
                                    Visit&& visit) {
  const std::size_t parts = part_count(pool, count, min_part);
  if (parts < 2) {
    for (std::size_t i = 0; i < count; ++i) NB_TRY(visit(i, std::size_t{0}));
    return {};
  }
  std::vector<Status> outcome(parts);
  pool->run(parts, [&](std::size_t part) {
    const std::size_t end = part_begin(count, parts, part + 1);
    for (std::size_t i = part_begin(count, parts, part); i < end; ++i) {
      if (Status visited = visit(i, part); !visited) {
        outcome[part] = std::move(visited);
        return;
      }
    }
  });
  for (Status& part : outcome) NB_TRY(std::move(part));
  return {};
}

}  // namespace nimbrook::util
