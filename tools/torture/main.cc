// nimbrook_torture: the crash loop and the I/O- and allocation-failure sweeps, run
// on demand.
//
//   nimbrook_torture crash-loop [--rounds N] [--group-commit] [--seed S] [--dir D]
//                               [--check-every N] [--cpu-hogs N] [--memtable-bytes N]
//                               [--acks N] [--stall-seconds N]
//   nimbrook_torture io-sweep [--stride N] [--group-commit] [--persistent] [--dir D]
//   nimbrook_torture alloc-sweep [--stride N] [--first K] [--group-commit] [--persistent]
//                                [--ai-runtime] [--backtraces] [--dir D]
//
// Without --dir a fresh directory under the system's temporary directory is
// used and removed at the end. --cpu-hogs runs that many busy processes
// beside the loop, to see it under load. --acks is the most acknowledged
// puts a child is killed after, --stall-seconds how long a child may go
// without acknowledging anything before the loop fails. The allocation
// sweep's --persistent makes each fault last until the call it met returns,
// --ai-runtime runs the AI runtime beside its workload, --first starts at
// that allocation, and --backtraces prints under each violation the stack
// of the allocation that failed. Prints what it did (for the crash loop also
// how old the lost acknowledged puts were, and the load average); exits 1
// when a check failed (each failure is printed), 2 on a usage error.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "torture/alloc_sweep.h"
#include "torture/crash_loop.h"
#include "torture/io_sweep.h"

namespace {

using namespace nimbrook::torture;

int usage() {
  std::fprintf(stderr,
               "usage: nimbrook_torture crash-loop [--rounds N] [--group-commit] [--seed S] "
               "[--dir D] [--check-every N] [--cpu-hogs N] [--memtable-bytes N] [--acks N] "
               "[--stall-seconds N]\n"
               "       nimbrook_torture io-sweep [--stride N] [--group-commit] [--persistent] "
               "[--dir D]\n"
               "       nimbrook_torture alloc-sweep [--stride N] [--first K] [--group-commit] "
               "[--persistent] [--ai-runtime] [--backtraces] [--dir D]\n");
  return 2;
}

struct Args {
  std::vector<std::string_view> rest;
  bool flag(std::string_view name) {
    for (auto it = rest.begin(); it != rest.end(); ++it) {
      if (*it == name) {
        rest.erase(it);
        return true;
      }
    }
    return false;
  }
  // The value after `name`, if given; sets `bad` when it is missing.
  std::string value(std::string_view name, bool& bad) {
    for (auto it = rest.begin(); it != rest.end(); ++it) {
      if (*it != name) continue;
      if (it + 1 == rest.end()) {
        bad = true;
        return {};
      }
      std::string v(*(it + 1));
      rest.erase(it, it + 2);
      return v;
    }
    return {};
  }
};

bool to_number(const std::string& text, unsigned long long& out) {
  if (text.empty()) return true;
  char* end = nullptr;
  out = std::strtoull(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

// A directory of our own: the one given, or a fresh one that is removed at exit.
struct WorkDir {
  std::string path;
  bool owned = false;
  explicit WorkDir(std::string given) : path(std::move(given)) {
    if (!path.empty()) return;
    std::string templ = (std::filesystem::temp_directory_path() / "nimbrook-torture-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return;
    path = templ;
    owned = true;
  }
  ~WorkDir() {
    std::error_code ec;
    if (owned) std::filesystem::remove_all(path, ec);
  }
};

// Processes that keep a CPU busy until they are dropped.
struct CpuHogs {
  std::vector<pid_t> pids;
  explicit CpuHogs(unsigned long long n) {
    for (unsigned long long i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile bool spinning = true;  // read on every turn: the loop is not optimised away
        while (spinning) {
        }
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~CpuHogs() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
};

std::string load_average() {
  std::string one_minute;
  std::ifstream("/proc/loadavg") >> one_minute;
  return one_minute.empty() ? "unknown" : one_minute;
}

// The value below which `share` of the sorted `values` lie (nearest rank).
double percentile(const std::vector<double>& sorted, double share) {
  const auto rank = static_cast<std::size_t>(share * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

int report(const std::vector<std::string>& violations) {
  for (const std::string& v : violations) std::printf("VIOLATION %s\n", v.c_str());
  std::printf("%s\n", violations.empty() ? "ok" : "FAILED");
  return violations.empty() ? 0 : 1;
}

int crash_loop(Args args) {
  bool bad = false;
  CrashLoopOptions options;
  unsigned long long rounds = 20, seed = 42, every = 1, hogs = 0, memtable = 4096,
                     acks = options.max_acks, stall_seconds = options.stall_ms / 1000;
  options.group_commit = args.flag("--group-commit");
  if (!to_number(args.value("--rounds", bad), rounds) || !to_number(args.value("--seed", bad), seed) ||
      !to_number(args.value("--check-every", bad), every) ||
      !to_number(args.value("--cpu-hogs", bad), hogs) ||
      !to_number(args.value("--memtable-bytes", bad), memtable) || memtable == 0 ||
      !to_number(args.value("--acks", bad), acks) || acks == 0 || acks > UINT32_MAX ||
      !to_number(args.value("--stall-seconds", bad), stall_seconds) || stall_seconds == 0 ||
      stall_seconds > 24 * 3600) {
    bad = true;
  }
  WorkDir dir(args.value("--dir", bad));
  if (bad || !args.rest.empty() || dir.path.empty()) return usage();
  options.dir = (std::filesystem::path(dir.path) / "db").string();
  options.rounds = static_cast<int>(rounds);
  options.seed = static_cast<std::uint32_t>(seed);
  options.full_check_every = static_cast<int>(every);
  options.memtable_max_bytes = memtable;
  options.max_acks = static_cast<std::uint32_t>(acks);
  options.stall_ms = static_cast<int>(stall_seconds * 1000);
  const std::string load_before = load_average();
  const auto started = std::chrono::steady_clock::now();
  CrashLoopReport r;
  std::string load_after;
  {
    CpuHogs hogging(hogs);
    r = run_crash_loop(options);
    load_after = load_average();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("crash loop (%s, %llu-byte memtables, %llu CPU hogs, kills after 1 to %llu "
              "acknowledged puts): %d rounds in %.0f s, %llu acknowledged puts checked\n",
              options.group_commit ? "group commit" : "shard-thread writes", memtable, hogs, acks,
              r.rounds, seconds, static_cast<unsigned long long>(r.acknowledged));
  std::printf("load average (1 min): %s at the start, %s at the end\n", load_before.c_str(),
              load_after.c_str());
  std::vector<double> ages = r.loss_age_ms;
  std::sort(ages.begin(), ages.end());
  if (ages.empty()) {
    std::printf("no round lost an acknowledged put\n");
  } else {
    std::printf("%zu rounds lost acknowledged puts; age of the oldest lost put at the kill: "
                "median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                ages.size(), percentile(ages, 0.5), percentile(ages, 0.99), ages.back());
  }
  return report(r.violations);
}

int io_sweep(Args args) {
  bool bad = false;
  unsigned long long stride = 1;
  SweepOptions options;
  options.group_commit = args.flag("--group-commit");
  options.persistent = args.flag("--persistent");
  if (!to_number(args.value("--stride", bad), stride)) bad = true;
  WorkDir dir(args.value("--dir", bad));
  if (bad || !args.rest.empty() || dir.path.empty()) return usage();
  options.scratch = dir.path;
  options.stride = stride;
  const SweepReport r = run_io_sweep(options);
  std::printf("I/O-failure sweep (%s, %s faults, every %llu-th call):",
              options.group_commit ? "group commit" : "shard-thread writes",
              options.persistent ? "lasting" : "passing", stride);
  for (const auto& [kind, calls] : r.calls) std::printf(" %s %llu", kind.c_str(),
                                                        static_cast<unsigned long long>(calls));
  std::printf("; %llu failure points swept\n", static_cast<unsigned long long>(r.points));
  return report(r.violations);
}

int alloc_sweep(Args args) {
  bool bad = false;
  unsigned long long stride = 1, first = 1;
  AllocSweepOptions options;
  options.group_commit = args.flag("--group-commit");
  options.lasting = args.flag("--persistent");
  options.ai_runtime = args.flag("--ai-runtime");
  options.backtraces = args.flag("--backtraces");
  if (!to_number(args.value("--stride", bad), stride) ||
      !to_number(args.value("--first", bad), first)) {
    bad = true;
  }
  WorkDir dir(args.value("--dir", bad));
  if (bad || !args.rest.empty() || dir.path.empty()) return usage();
  options.scratch = dir.path;
  options.stride = stride;
  options.first = first;
  const auto started = std::chrono::steady_clock::now();
  const AllocSweepReport r = run_alloc_sweep(options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("allocation-failure sweep (%s, every %llu-th allocation from %llu): %llu "
              "allocations in a run without failures; %llu failure points swept, %llu of them "
              "met, in %.0f s\n",
              r.mode.c_str(), static_cast<unsigned long long>(r.stride), first,
              static_cast<unsigned long long>(r.allocations),
              static_cast<unsigned long long>(r.points), static_cast<unsigned long long>(r.injected),
              seconds);
  return report(r.violations);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Args args{std::vector<std::string_view>(argv + 2, argv + argc)};
  const std::string_view command = argv[1];
  if (command == "crash-loop") return crash_loop(std::move(args));
  if (command == "io-sweep") return io_sweep(std::move(args));
  if (command == "alloc-sweep") return alloc_sweep(std::move(args));
  return usage();
}
