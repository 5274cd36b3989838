// The I/O-failure sweep. A fixed workload (puts, and SQL writes into a table
// with a full-text index, enough of them to flush and compact every shard)
// runs once per I/O call site: the k-th open, write, sync, rename or
// truncate fails (util/io_fault.h), for every k up to the number of such
// calls a run without failures makes. After each run the directory is
// reopened with working I/O and checked:
//   - it opens;
//   - every acknowledged put is there with its value and timestamp, and every
//     acknowledged INSERT's row with its document and in the full-text
//     index, unless closing said at error level that it could not make the
//     acknowledged writes durable;
//   - a refused write is absent or exactly as written (a put whose flush
//     failed is stored, as its error says), and nothing that was never
//     written is there.
// No power is cut, so syncs run without reaching the disk (io_fault.h):
// the sweep's time does not grow with the disk's sync time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nimbrook::torture {

struct SweepOptions {
  std::string scratch;  // a directory for the databases, one fresh subdirectory per run
  bool group_commit = false;
  // Only the k-th call fails (a passing fault), or it and every later call
  // of its kind (a disk that stays broken).
  bool persistent = false;
  // Fails calls k = 1, 1 + stride, 1 + 2 * stride, ... of each kind.
  std::uint64_t stride = 1;
};

struct SweepReport {
  std::map<std::string, std::uint64_t> calls;  // per kind, in the run without failures
  std::uint64_t points = 0;                    // runs with a failure injected
  std::vector<std::string> violations;         // "<kind> #<k>: <what went wrong>"
};

// The sweep does not stop at a violation; every point is run.
SweepReport run_io_sweep(const SweepOptions& options);

}  // namespace nimbrook::torture
