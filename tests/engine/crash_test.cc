// A child process writes in a loop and is killed with SIGKILL at a random
// moment (often inside a flush or a compaction, the memtable being tiny).
// After every kill the directory must reopen with every acknowledged write
// that was synced, with its value and timestamp, and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "engine/database.h"
#include "engine_test_util.h"
#include "hasher.h"
#include "test_dir.h"

namespace nimbrook::engine {
namespace {

// One acknowledgement as the child sends it down the pipe, as raw bytes: the put's index and its
// commit timestamp. After a fork, parent and child share the same layout of this struct.
struct Ack {
  std::uint32_t index;
  std::uint64_t ts;
};

std::string crash_key(int round, std::uint32_t i) {
  return "r" + std::to_string(round) + "/" + std::to_string(i);
}
Bytes crash_value(int round, std::uint32_t i) {
  // The value's length changes with `i % 50`, so the frames are not all the same size.
  return b("value of " + crash_key(round, i) + std::string(i % 50, '.'));
}

// Loops until it is killed. Exit codes 3, 4 and 5 mark a failed open, put or pipe write, and the
// parent reports them through `WEXITSTATUS`.
[[noreturn]] void child_writes(const std::string& path, const Config& c, int round, int fd) {
  auto db = Database::open(path, c);
  if (!db) _exit(3);
  for (std::uint32_t i = 0;; ++i) {
    auto ts = (*db)->put(b(crash_key(round, i)), crash_value(round, i), 0, kForever);
    if (!ts) _exit(4);
    Ack ack{i, *ts};
    // An acknowledgement is sent only after `put` returned a timestamp.
    if (write(fd, &ack, sizeof ack) != sizeof ack) _exit(5);
  }
}

std::vector<Ack> read_acks(int fd) {
  std::vector<Ack> acks;
  Ack ack;
  while (read(fd, &ack, sizeof ack) == sizeof ack) acks.push_back(ack);
  return acks;
}

void crash_rounds(bool group_commit, int rounds) {
  TestDir dir;
  const std::string path = dir.path("db");
  Config c = tiny_config(2);
  c.memtable_max_bytes = 4096;
  c.wal_fsync_every_n_records = 1;  // without group commit every acknowledged put is synced
  c.group_commit_enabled = group_commit;
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 rng(42);
  std::map<int, std::vector<Ack>> acked;

  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_writes(path, c, round, fds[1]);
    }
    // The parent closes its write end, so once the child is dead, reads reach end of file instead
    // of waiting.
    close(fds[1]);
    // Kills the child 30 to 179 ms after the fork.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 150));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child must have died from the signal; having exited by itself means it hit an error.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    acked[round] = read_acks(fds[0]);
    close(fds[0]);

    auto db = Database::open(path, c);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    // Every earlier round is checked again, since later flushes and compactions rewrite the files
    // that hold older rounds' rows.
    for (const auto& [r, acks] : acked) {
      std::map<std::string, std::uint64_t> ts_of;
      for (const Ack& a : acks) ts_of[crash_key(r, a.index)] = a.ts;
      // The put after the last acknowledged one may have landed before its acknowledgement was
      // sent. For example, with 57 acknowledgements, index 57 may be present but index 58 may not.
      const std::uint32_t in_flight = static_cast<std::uint32_t>(acks.size());
      auto rows = (*db)->scan_prefix(b("r" + std::to_string(r) + "/"), std::nullopt,
                                     std::nullopt, std::nullopt).value();
      std::map<std::string, PrefixScanRow> present;
      for (auto& row : rows) present[str(row.key)] = row;
      for (auto& [key, row] : present) {
        const std::uint32_t i = static_cast<std::uint32_t>(std::stoul(key.substr(key.find('/') + 1)));
        ASSERT_LE(i, in_flight) << "a write that was never made is there: " << key;
        EXPECT_EQ(row.value, crash_value(r, i)) << key;
        // The in-flight put has no timestamp to compare with, so only its value is checked.
        if (i < in_flight) {
          EXPECT_EQ(row.commit_ts, ts_of[key]) << key;
        }
      }
      // Under group commit an acknowledged put may not have reached the disk yet, so absence is
      // allowed; anything present must still be whole.
      if (!group_commit) {
        // Every acknowledged write was synced before its acknowledgement.
        for (const Ack& a : acks) {
          ASSERT_TRUE(present.count(crash_key(r, a.index))) << "lost " << crash_key(r, a.index);
        }
      }
    }
  }
  std::size_t total = 0;
  for (const auto& [r, acks] : acked) total += acks.size();
  // Makes sure that the kills did not all come too early for the rounds to test anything.
  EXPECT_GT(total, 100u) << "the children wrote too little for the test to mean much";
}

TEST(Crash, SyncedAcknowledgedWritesSurviveSigkill) { crash_rounds(false, 30); }

TEST(Crash, GroupCommitRecoversOnlyWholeWritesAfterSigkill) { crash_rounds(true, 20); }

}  // namespace
}  // namespace nimbrook::engine
