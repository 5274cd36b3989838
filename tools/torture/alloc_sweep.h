// The allocation-failure sweep. A fixed workload runs on a fresh database
// (two shards, memtables that flush every few puts, compactions every few
// flushes, scans split over the worker threads): puts of varied sizes, a
// put_many, gets, a prefix scan, the statistics, and SQL (CREATE TABLE,
// INSERT of several rows, UPDATE, SELECT, DELETE, COPY TO and COPY FROM a
// scratch file). It runs once per allocation: the k-th allocation the
// database makes, on any of its threads (the sweep's own are exempt, see
// alloc_fault.h), fails with std::bad_alloc, for every k up to the number a
// run without failures makes. A passing fault fails that one allocation; a
// lasting one fails it and every later one until the call in progress
// returns. Each run is checked:
//   1. every call returns success or OutOfMemory with a detail; nothing
//      else, and no exception leaves a call;
//   2. once the fault is lifted, every later call succeeds, and so does a
//      final round of a put and a get on every shard, a SELECT and the
//      statistics; with the AI runtime, it still counts the changes it is
//      told of;
//   3. every acknowledged put and every row of a successful SQL write reads
//      back, before close and after a reopen; a put refused with
//      OutOfMemory is absent, unless its error says only the flush after it
//      failed ("flushing"): then it is stored; a row of a failed SQL write
//      is whole, old or new, and the same after the reopen;
//   4. no thread of the database logs that it ended.
// Each run is a child process of its own: a run that ends the process (an
// exception leaving a noexcept function) or hangs is reported, and the sweep
// goes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook::torture {

struct AllocSweepOptions {
  std::string scratch;  // a directory for the databases and the COPY files
  bool group_commit = false;
  bool lasting = false;     // faults last until the call in progress returns
  bool ai_runtime = false;  // the AI runtime runs beside the workload
  // Fails allocation k = first, first + stride, first + 2 * stride, ...
  std::uint64_t stride = 1;
  std::uint64_t first = 1;
  // When not 0, the stride grows so that at most about this many points are
  // swept, spread over the whole workload.
  std::uint64_t max_points = 0;
  // Each violation is followed by the stack of the allocation that failed.
  bool backtraces = false;
};

struct AllocSweepReport {
  std::string mode;                     // such as "shard-thread writes, passing faults"
  std::uint64_t allocations = 0;        // counted in the run without failures
  std::uint64_t stride = 1;             // the one swept with
  std::uint64_t points = 0;             // runs with a failure planned
  std::uint64_t injected = 0;           // of them, runs in which an allocation failed
  std::vector<std::string> violations;  // "#<k> (<mode>): <what went wrong>"
};

// The sweep does not stop at a violation; every point is run.
AllocSweepReport run_alloc_sweep(const AllocSweepOptions& options);

}  // namespace nimbrook::torture
