// A child process runs with its file size limit lowered (RLIMIT_FSIZE), so
// that every write past the limit fails with EFBIG as on a full disk, and
// writes several times what one log file may hold, then closes the database
// with the limit still in force. Each put's outcome goes to the parent
// through a pipe, and last what the child logged at error level. The parent
// reopens the directory without a limit: every acknowledged put is there,
// with its value and timestamp, and no refused put is. The one way an
// acknowledged put may be missing is a close that could not write the last
// puts anywhere (their table file would pass the limit too); the close must
// then have said so at error level.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine_test_util.h"
#include "test_dir.h"
#include "util/log.h"

namespace nimbrook::engine {
namespace {

constexpr rlim_t kFileSizeLimit = 256 * 1024;
constexpr std::uint32_t kPuts = 16000;

// One per put; then one with index kPuts, written after the close, whose
// `acknowledged` counts the group-commit failures logged and `ts` the
// closing errors.
struct Outcome {
  std::uint32_t index;
  std::uint32_t acknowledged;  // 1 when the put returned a timestamp
  std::uint64_t ts;
};

std::string key_of(std::uint32_t i) { return "key/" + std::to_string(i); }
Bytes limit_value(std::uint32_t i) {
  return b("value " + std::to_string(i) + " " + std::string(60 + i % 40, 'v'));
}

void send(int fd, const Outcome& outcome) {
  if (write(fd, &outcome, sizeof outcome) != sizeof outcome) _exit(4);
}

[[noreturn]] void child_writes_under_the_limit(const std::string& path, const Config& c, int fd) {
  std::atomic<std::uint32_t> group_failures{0};
  std::atomic<std::uint32_t> closing_errors{0};
  util::set_log_sink([&](util::LogLevel level, std::string_view line) {
    if (level != util::LogLevel::Error) return;
    if (line.starts_with("group WAL write failed")) ++group_failures;
    if (line.starts_with("closing with")) ++closing_errors;
  });
  ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
  limit.rlim_cur = kFileSizeLimit;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
  {
    auto db = Database::open(path, c);
    if (!db) _exit(3);
    for (std::uint32_t i = 0; i < kPuts; ++i) {
      auto ts = (*db)->put(b(key_of(i)), limit_value(i), 0, kForever);
      send(fd, Outcome{i, ts.has_value() ? 1u : 0u, ts.value_or(0)});
    }
  }  // closed, with the limit still in force
  send(fd, Outcome{kPuts, group_failures.load(), closing_errors.load()});
  _exit(0);
}

TEST(FileSizeLimit, AcknowledgedPutsSurviveALogThatReachesTheFileSizeLimit) {
  TestDir dir;
  const std::string path = dir.path("db");
  Config c;  // the configuration the Python module uses: group commit on
  c.shard_count = 1;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    child_writes_under_the_limit(path, c, fds[1]);
  }
  close(fds[1]);
  std::map<std::uint32_t, std::uint64_t> acked;
  std::uint64_t acked_bytes = 0;
  std::vector<std::uint32_t> refused;
  std::optional<Outcome> closed;
  Outcome outcome;
  while (read(fds[0], &outcome, sizeof outcome) == sizeof outcome) {
    if (outcome.index == kPuts) {
      closed = outcome;
    } else if (outcome.acknowledged != 0) {
      acked[outcome.index] = outcome.ts;
      acked_bytes += limit_value(outcome.index).size();
    } else {
      refused.push_back(outcome.index);
    }
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_TRUE(closed.has_value());
  // The log must have met the limit several times for the test to mean much.
  ASSERT_GT(acked_bytes, 4 * kFileSizeLimit);
  EXPECT_GT(closed->acknowledged, 0u) << "no group write failed";

  auto db = Database::open(path, c);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  std::vector<PrefixScanRow> rows = (*db)->scan_prefix(b("key/")).value();
  std::map<std::string, PrefixScanRow> present;
  for (PrefixScanRow& row : rows) present[str(row.key)] = std::move(row);
  std::size_t lost = 0;
  for (const auto& [i, ts] : acked) {
    const auto found = present.find(key_of(i));
    if (found == present.end()) {
      ++lost;
      continue;
    }
    EXPECT_EQ(found->second.value, limit_value(i));
    EXPECT_EQ(found->second.commit_ts, ts);
  }
  if (closed->ts == 0) {
    EXPECT_EQ(lost, 0u) << "acknowledged puts lost without a word (" << acked.size()
                        << " acknowledged, " << refused.size() << " refused)";
  }
  for (std::uint32_t i : refused) {
    EXPECT_FALSE(present.count(key_of(i))) << "refused, yet stored: " << key_of(i);
  }
  EXPECT_LE(std::filesystem::file_size(std::filesystem::path(path) / "shard-0" / "shard-0.wal"),
            kFileSizeLimit);
}

}  // namespace
}  // namespace nimbrook::engine
