#include "torture/crash_loop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "engine/database.h"
#include "torture/torture_util.h"

namespace nimbrook::torture {
namespace {

using engine::Bytes;
using engine::Database;
using engine::PrefixScanRow;

constexpr std::uint64_t kForever = UINT64_MAX;

struct Ack {
  std::uint32_t index;
  std::uint64_t ts;
};

std::string round_prefix(int round) { return "r" + std::to_string(round) + "/"; }
std::string crash_key(int round, std::uint32_t i) { return round_prefix(round) + std::to_string(i); }
Bytes crash_value(int round, std::uint32_t i) {
  return bytes_of("value of " + crash_key(round, i) + std::string(i % 50, '.'));
}

[[noreturn]] void child_writes(const std::string& path, const Config& c, int round, int fd) {
  auto db = Database::open(path, c);
  if (!db) _exit(3);
  for (std::uint32_t i = 0;; ++i) {
    auto ts = (*db)->put(bytes_of(crash_key(round, i)), crash_value(round, i), 0, kForever);
    if (!ts) _exit(4);
    const Ack ack{i, *ts};
    if (write(fd, &ack, sizeof ack) != sizeof ack) _exit(5);
  }
}

std::vector<Ack> read_acks(int fd) {
  std::vector<Ack> acks;
  Ack ack;
  while (read(fd, &ack, sizeof ack) == sizeof ack) acks.push_back(ack);
  return acks;
}

// Checks one round's writes in the reopened database; adds what is wrong.
void check_round(Database& db, int round, const std::vector<Ack>& acks, bool group_commit,
                 std::vector<std::string>& violations) {
  auto scanned = db.scan_prefix(bytes_of(round_prefix(round)));
  if (!scanned) {
    violations.push_back("round " + std::to_string(round) + ": scan failed: " +
                         scanned.error().to_string());
    return;
  }
  std::map<std::string, std::uint64_t> ts_of;
  for (const Ack& a : acks) ts_of[crash_key(round, a.index)] = a.ts;
  // The put in flight at the kill may be there too; nothing after it.
  const auto in_flight = static_cast<std::uint32_t>(acks.size());
  std::map<std::string, const PrefixScanRow*> present;
  for (const PrefixScanRow& row : *scanned) {
    const std::string key = text_of(row.key);
    present[key] = &row;
    const auto i = static_cast<std::uint32_t>(std::stoul(key.substr(key.find('/') + 1)));
    if (i > in_flight) violations.push_back("never written, yet present: " + key);
    if (row.value != crash_value(round, i)) violations.push_back("wrong value: " + key);
    if (const auto acked = ts_of.find(key); acked != ts_of.end() && acked->second != row.commit_ts) {
      violations.push_back("wrong timestamp: " + key);
    }
  }
  if (group_commit) return;  // the last group-commit window may be lost
  for (const Ack& a : acks) {
    if (!present.count(crash_key(round, a.index))) {
      violations.push_back("acknowledged and synced, yet lost: " + crash_key(round, a.index));
    }
  }
}

}  // namespace

CrashLoopReport run_crash_loop(const CrashLoopOptions& options) {
  // Every acknowledged put is synced without group commit.
  const Config c = compacting_config(options.group_commit, 4096, 1);
  std::mt19937 rng(options.seed);
  std::map<int, std::vector<Ack>> acked;
  CrashLoopReport report;
  for (int round = 0; round < options.rounds && report.violations.empty(); ++round) {
    int fds[2];
    if (pipe(fds) != 0) {
      report.violations.push_back("pipe failed");
      break;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      report.violations.push_back("fork failed");
      break;
    }
    if (pid == 0) {
      close(fds[0]);
      child_writes(options.dir, c, round, fds[1]);
    }
    close(fds[1]);
    const int span = std::max(1, options.max_ms - options.min_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(options.min_ms + rng() % span));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    acked[round] = read_acks(fds[0]);
    close(fds[0]);
    report.rounds = round + 1;
    report.acknowledged += acked[round].size();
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
    for (const auto& [r, acks] : acked) {
      if (full || r == round) check_round(**db, r, acks, options.group_commit, report.violations);
    }
  }
  return report;
}

}  // namespace nimbrook::torture
