#include "torture/crash_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <random>

#include "engine/database.h"
#include "hasher.h"
#include "torture/torture_util.h"
#include "util/io_fault.h"

namespace nimbrook::torture {
namespace {

using engine::Bytes;
using engine::Database;
using engine::PrefixScanRow;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kValidForever = UINT64_MAX;

// What the child reports after each acknowledged put. The steady clock is
// the system's monotonic clock, shared by parent and child.
struct Ack {
  std::uint32_t index;
  std::uint64_t ts;
  std::int64_t acked_ns;  // steady clock, when the put returned
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string round_prefix(int round) { return "r" + std::to_string(round) + "/"; }
std::string crash_key(int round, std::uint32_t i) { return round_prefix(round) + std::to_string(i); }
Bytes crash_value(int round, std::uint32_t i) {
  return bytes_of("value of " + crash_key(round, i) + std::string(i % 50, '.'));
}

[[noreturn]] void child_writes(const std::string& path, const Config& c, int round, int fd,
                               bool durable_syncs) {
  util::set_durable_syncs(durable_syncs);
  auto db = Database::open(path, c);
  if (!db) _exit(3);
  for (std::uint32_t i = 0;; ++i) {
    auto ts = (*db)->put(bytes_of(crash_key(round, i)), crash_value(round, i), 0, kValidForever);
    if (!ts) _exit(4);
    const Ack ack{i, *ts, now_ns()};
    if (write(fd, &ack, sizeof ack) != sizeof ack) _exit(5);
  }
}

// Reads whole acks from `fd` into `acks`; `partial` keeps a split one.
// Returns false at the end of the pipe.
bool read_acks(int fd, std::vector<Ack>& acks, std::vector<char>& partial) {
  char buffer[64 * sizeof(Ack)];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  partial.insert(partial.end(), buffer, buffer + n);
  const std::size_t whole = partial.size() / sizeof(Ack);
  for (std::size_t i = 0; i < whole; ++i) {
    Ack ack;
    std::copy_n(partial.data() + i * sizeof(Ack), sizeof(Ack), reinterpret_cast<char*>(&ack));
    acks.push_back(ack);
  }
  partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(whole * sizeof(Ack)));
  return true;
}

// A round's kill: once the child has acknowledged `acks` puts, `pause`
// later. With `acks` 0 the pause counts from the child's start, and the kill
// lands while it opens the database.
struct KillPoint {
  std::uint32_t acks = 0;
  Clock::duration pause{};
};

// The largest pause between the count and the kill: a few puts with every
// put synced, many without.
constexpr std::chrono::microseconds kMaxKillPause{2000};
// One round in this many is killed while the child opens.
constexpr std::uint32_t kOpenKillEvery = 8;

struct ChildRun {
  std::int64_t killed_ns = 0;
  bool stalled = false;  // no acknowledgement came for the stall time
};

// Collects acks while the child writes (so that it never waits on a full
// pipe) and kills it at `at`, or once it has acknowledged nothing for
// `stall`, or when it ends by itself; then collects the rest.
ChildRun run_child(pid_t pid, int fd, const KillPoint& at, Clock::duration stall,
                   std::vector<Ack>& acks) {
  std::vector<char> partial;
  ChildRun run;
  Clock::time_point progress = Clock::now();  // the start, then the latest ack
  std::optional<Clock::time_point> kill_at;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!kill_at && acks.size() >= at.acks) kill_at = now + at.pause;
    if (kill_at && now >= *kill_at) break;
    if (now - progress >= stall) {
      run.stalled = true;
      break;
    }
    const Clock::time_point until =
        kill_at ? std::min(*kill_at, progress + stall) : progress + stall;
    const auto left = std::max(std::chrono::nanoseconds(0),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(until - now));
    const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                           static_cast<long>(left.count() % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    if (ppoll(&p, 1, &timeout, nullptr) <= 0) continue;
    const std::size_t before = acks.size();
    if (!read_acks(fd, acks, partial)) break;  // the child ended by itself
    if (acks.size() > before) progress = Clock::now();
  }
  run.killed_ns = now_ns();
  kill(pid, SIGKILL);
  while (read_acks(fd, acks, partial)) {
  }
  return run;
}

// Where this round's kill lands. While opening, the kill comes at a uniform
// moment of the latest child's time to its first acknowledgement.
KillPoint pick_kill(std::mt19937& rng, std::uint32_t max_acks,
                    std::optional<Clock::duration> open_time) {
  if (open_time && rng() % kOpenKillEvery == 0) {
    const auto window = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(*open_time).count());
    return {0, std::chrono::microseconds(static_cast<std::int64_t>(rng() % window))};
  }
  const std::uint32_t acks = 1 + static_cast<std::uint32_t>(rng() % std::max(max_acks, 1u));
  return {acks, std::chrono::microseconds(rng() % kMaxKillPause.count())};
}

// The indices of a round's keys that the reopened database holds, checking
// their values and timestamps; adds what is wrong.
std::vector<std::uint32_t> survivors(Database& db, int round, const std::vector<Ack>& acks,
                                     std::vector<std::string>& violations) {
  std::vector<std::uint32_t> present;
  auto scanned = db.scan_prefix(bytes_of(round_prefix(round)));
  if (!scanned) {
    violations.push_back("round " + std::to_string(round) + ": scan failed: " +
                         scanned.error().to_string());
    return present;
  }
  for (const PrefixScanRow& row : *scanned) {
    const std::string key = text_of(row.key);
    const auto i = static_cast<std::uint32_t>(std::stoul(key.substr(key.find('/') + 1)));
    present.push_back(i);
    if (row.value != crash_value(round, i)) violations.push_back("wrong value: " + key);
    if (i < acks.size() && acks[i].ts != row.commit_ts) {
      violations.push_back("wrong timestamp: " + key);
    }
  }
  std::sort(present.begin(), present.end());
  return present;
}

}  // namespace

std::vector<std::string> judge_survivors(std::uint32_t acked,
                                         const std::vector<std::uint32_t>& present,
                                         const std::function<std::size_t(std::uint32_t)>& shard_of,
                                         bool all_acked_survive) {
  std::vector<std::string> violations;
  std::vector<bool> is_present(acked + 1, false);
  for (std::uint32_t i : present) {
    // The put in flight at the kill (index `acked`) may be there; nothing after it.
    if (i > acked) {
      violations.push_back("put " + std::to_string(i) + " was never written, yet is present");
    } else {
      is_present[i] = true;
    }
  }
  std::map<std::size_t, std::uint32_t> first_lost;  // per shard
  for (std::uint32_t i = 0; i <= acked; ++i) {
    const std::size_t shard = shard_of(i);
    const auto lost = first_lost.find(shard);
    if (is_present[i]) {
      if (lost != first_lost.end()) {
        violations.push_back("shard " + std::to_string(shard) + ": put " + std::to_string(i) +
                             " survived, but the earlier acknowledged put " +
                             std::to_string(lost->second) + " was lost");
      }
      continue;
    }
    if (i == acked) break;  // the put in flight needs not be there
    if (lost == first_lost.end()) first_lost[shard] = i;
    if (all_acked_survive) {
      violations.push_back("put " + std::to_string(i) + " was acknowledged and synced, yet lost");
    }
  }
  return violations;
}

CrashLoopReport run_crash_loop(const CrashLoopOptions& options) {
  // Every acknowledged put is synced without group commit.
  const Config c = compacting_config(options.group_commit, options.memtable_max_bytes, 1);
  const std::shared_ptr<const Hasher> hasher = build_hasher();
  std::mt19937 rng(options.seed);
  // How long the latest child took from its start to its first
  // acknowledgement: its open, and the window a kill while opening is
  // picked in. None before a child has acknowledged anything.
  std::optional<Clock::duration> open_time;
  std::map<int, std::vector<Ack>> acked;
  // What each round's check found first; later checks must find the same.
  std::map<int, std::vector<std::uint32_t>> first_found;
  CrashLoopReport report;
  for (int round = 0; round < options.rounds && report.violations.empty(); ++round) {
    int fds[2];
    if (pipe(fds) != 0) {
      report.violations.push_back("pipe failed");
      break;
    }
    const KillPoint kill_point = pick_kill(rng, options.max_acks, open_time);
    const std::int64_t started_ns = now_ns();
    const pid_t pid = fork();
    if (pid < 0) {
      report.violations.push_back("fork failed");
      break;
    }
    if (pid == 0) {
      close(fds[0]);
      child_writes(options.dir, c, round, fds[1], options.durable_syncs);
    }
    close(fds[1]);
    std::vector<Ack>& acks = acked[round];
    const ChildRun run =
        run_child(pid, fds[0], kill_point, std::chrono::milliseconds(options.stall_ms), acks);
    const std::int64_t killed_ns = run.killed_ns;
    if (!acks.empty()) open_time = std::chrono::nanoseconds(acks.front().acked_ns - started_ns);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    report.rounds = round + 1;
    report.acknowledged += acks.size();
    if (run.stalled) {
      report.violations.push_back(
          "round " + std::to_string(round) + ": the child stalled: it acknowledged " +
          std::to_string(acks.size()) + " puts, then nothing for " +
          std::to_string(options.stall_ms) + " ms (it was to be killed after " +
          std::to_string(kill_point.acks) + ")");
      break;
    }
    if (!WIFSIGNALED(status)) {
      report.violations.push_back("round " + std::to_string(round) +
                                  ": the child ended by itself with status " +
                                  std::to_string(WEXITSTATUS(status)));
      break;
    }

    auto db = Database::open(options.dir, c);
    if (!db) {
      report.violations.push_back("round " + std::to_string(round) +
                                  ": reopening failed: " + db.error().to_string());
      break;
    }
    const bool full = (round + 1) % std::max(1, options.full_check_every) == 0 ||
                      round + 1 == options.rounds;
    for (const auto& [r, round_acks] : acked) {
      if (!full && r != round) continue;
      std::vector<std::uint32_t> present = survivors(**db, r, round_acks, report.violations);
      const auto shard_of = [&, r = r](std::uint32_t i) {
        return static_cast<std::size_t>(hasher->hash64(bytes_of(crash_key(r, i))) % c.shard_count);
      };
      for (std::string& v : judge_survivors(static_cast<std::uint32_t>(round_acks.size()), present,
                                            shard_of, !options.group_commit)) {
        report.violations.push_back("round " + std::to_string(r) + ": " + v);
      }
      if (r != round) {
        if (present != first_found[r]) {
          report.violations.push_back("round " + std::to_string(r) +
                                      ": what survived its kill changed at a later reopening");
        }
        continue;
      }
      // The oldest acknowledged put that is gone.
      const auto lost = std::find_if(round_acks.begin(), round_acks.end(), [&](const Ack& a) {
        return !std::binary_search(present.begin(), present.end(), a.index);
      });
      if (lost != round_acks.end()) {
        report.loss_age_ms.push_back(static_cast<double>(killed_ns - lost->acked_ns) / 1e6);
      }
      first_found[r] = std::move(present);
    }
  }
  return report;
}

}  // namespace nimbrook::torture
