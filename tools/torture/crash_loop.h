// The crash loop: a child process writes in a loop and is killed with
// SIGKILL at a random moment (often inside a flush, a compaction or the
// recovery of the previous round, the memtable being tiny). After every kill
// the directory must reopen and hold, of each round so far, exactly what it
// held when that round was first checked, with values and timestamps as
// written and nothing that was never written. Within a round, the writes
// that survive in each shard must be a prefix of the writes that shard
// acknowledged (in order): a crash may lose a tail, never a write before one
// that survived. Without group commit every acknowledged put survives; with
// it, puts of the last moments before a kill may be missing, and the loop
// measures how old they were when the kill came (the loss age).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nimbrook::torture {

struct CrashLoopOptions {
  std::string dir;  // the database directory; created if missing
  int rounds = 20;
  bool group_commit = false;
  std::uint32_t seed = 42;
  // How long a child writes before it is killed: a uniform pick in
  // [min_ms, max_ms).
  int min_ms = 30;
  int max_ms = 180;
  // Every round checks its own writes; every `full_check_every`-th round
  // (and the last) checks every earlier round's too.
  int full_check_every = 1;
  // The memtable's size limit. The small default makes a flush, and often a
  // compaction, run every few dozen puts; a large one leaves caller-thread
  // puts (group commit) alone between the kills, as at the default setting.
  std::uint64_t memtable_max_bytes = 4096;
};

struct CrashLoopReport {
  int rounds = 0;                       // rounds run
  std::uint64_t acknowledged = 0;       // puts acknowledged over all rounds
  std::vector<std::string> violations;  // empty when every check held
  // For each round that lost acknowledged puts: how long before the kill the
  // oldest of them had been acknowledged, in milliseconds.
  std::vector<double> loss_age_ms;
};

// Runs the loop; stops early at the first round with a violation. Forks:
// call it from a process with no threads of its own running.
CrashLoopReport run_crash_loop(const CrashLoopOptions& options);

// The judgement of one round's survivors. `acked` are the indices of the
// puts the child acknowledged, in order (0, 1, 2, …); the put with the next
// index may have been in flight. `present` are the indices found after the
// kill; `shard_of` routes an index to its shard. Returns what is wrong: a
// present index never written, a survivor after a lost acknowledged put of
// its shard, or (with `all_acked_survive`) any acknowledged put lost.
std::vector<std::string> judge_survivors(std::uint32_t acked, const std::vector<std::uint32_t>& present,
                                         const std::function<std::size_t(std::uint32_t)>& shard_of,
                                         bool all_acked_survive);

}  // namespace nimbrook::torture
