// The crash loop: a child process writes in a loop and is killed with
// SIGKILL at a random moment (often inside a flush, a compaction or the
// recovery of the previous round, the memtable being tiny). After every kill
// the directory must reopen, and hold every acknowledged put of every round
// so far with its value and timestamp, and nothing that was never written.
// With group commit, puts of the last moments before a kill may be missing
// (they were acknowledged before their group sync), but whatever is there
// must still be whole and exactly as written.
#pragma once

#include <cstdint>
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
};

struct CrashLoopReport {
  int rounds = 0;                       // rounds run
  std::uint64_t acknowledged = 0;       // puts acknowledged over all rounds
  std::vector<std::string> violations;  // empty when every check held
};

// Runs the loop; stops early at the first round with a violation. Forks:
// call it from a process with no threads of its own running.
CrashLoopReport run_crash_loop(const CrashLoopOptions& options);

}  // namespace nimbrook::torture
