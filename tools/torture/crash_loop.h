// The crash loop: a child process writes in a loop and is killed with
// SIGKILL once it has acknowledged a random number of puts, after a short
// random pause, so that the kill lands inside a put, a flush or a compaction
// (the memtable being tiny); one round in eight kills it while it opens,
// inside the recovery of the previous round. Counting puts rather than time
// makes a round check as much on a slow machine as on a fast one (it only
// takes longer). After every kill the directory must reopen and hold, of
// each round so far, exactly what it held when that round was first
// checked, with values and timestamps as written and nothing that was never
// written. Within a round, the writes that survive in each shard must be a
// prefix of the writes that shard acknowledged (in order): a crash may lose
// a tail, never a write before one that survived. Without group commit
// every acknowledged put survives; with it, puts of the last moments before
// a kill may be missing, and the loop measures how old they were when the
// kill came (the loss age).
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
  // How many acknowledged puts a child is killed after: a uniform pick in
  // [1, max_acks]. The kill then comes after a uniform pause below 2 ms,
  // during which the child goes on writing.
  std::uint32_t max_acks = 200;
  // A child that acknowledges nothing for this long has stalled: it is
  // killed and the loop fails, instead of waiting for it forever.
  int stall_ms = 30000;
  // Whether the children's syncs reach the disk (io_fault.h). A kill loses
  // only what a child had not handed to the system, so the checks hold
  // either way; without them a round takes no longer on a slow disk, but the
  // loss ages no longer include the disk's sync time.
  bool durable_syncs = true;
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
  // Empty when every check held; otherwise what failed, a stalled child too.
  std::vector<std::string> violations;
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
