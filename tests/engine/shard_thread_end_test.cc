// A shard thread that meets an exception it cannot turn into the failure of
// one command (memory running short never is one) stops taking commands.
// From then on every call that needs it says what ended it and that the
// database must be reopened, never "channel closed"; the other shards, the
// reads and closing go on, and nothing acknowledged is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/database.h"
#include "engine_test_util.h"
#include "error_log_lines.h"
#include "test_dir.h"
#include "util/io_fault.h"

namespace nimbrook::engine {
namespace {

// A key of `db` that lives on `shard`, from `stem`.
std::string key_on(Database& db, std::size_t shard, const std::string& stem) {
  for (int i = 0;; ++i) {
    const std::string key = stem + "-" + std::to_string(i);
    if (db.explain_get(b(key))->shard_id == shard) return key;
  }
}

TEST(ShardThreadEnd, LaterCallsSayWhatEndedTheThreadAndThatTheDatabaseMustBeReopened) {
  TestDir dir;
  const std::string path = dir.path("db");
  Config c;
  c.shard_count = 2;
  c.group_commit_enabled = false;  // every put goes through its shard's thread
  const std::string ended =
      "io error: shard 1 stopped: its thread ended (the disk driver threw); the database must be "
      "reopened";
  std::map<std::string, std::string> acked;
  std::string refused;
  {
    auto db = Database::open(path, c);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    for (std::size_t shard : {0u, 1u}) {
      const std::string key = key_on(**db, shard, "before");
      ASSERT_TRUE((*db)->put(b(key), b("v " + key), 0, kForever).has_value());
      acked[key] = "v " + key;
    }

    test_support::ErrorLogLines errors;
    std::atomic<bool> armed{true};
    util::set_io_fault_hook([&](util::IoOp op, std::string_view file) -> int {
      if (op == util::IoOp::Write && file.ends_with("shard-1.wal") && armed.exchange(false)) {
        throw std::runtime_error("the disk driver threw");
      }
      return 0;
    });
    refused = key_on(**db, 1, "during");
    auto first = (*db)->put(b(refused), b("lost"), 0, kForever);
    util::set_io_fault_hook({});
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().to_string(), ended);
    EXPECT_EQ(errors.lines(),
              std::vector<std::string>{"shard 1: its thread ended: the disk driver threw"});

    // The shard takes no more writes, and says why every time.
    auto again = (*db)->put(b(key_on(**db, 1, "after")), b("x"), 0, kForever);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), ended);
    auto stats = (*db)->stats();
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().to_string(), ended);

    // The other shard writes, and both shards read.
    const std::string other = key_on(**db, 0, "after");
    ASSERT_TRUE((*db)->put(b(other), b("v " + other), 0, kForever).has_value());
    acked[other] = "v " + other;
    for (const auto& [key, value] : acked) {
      auto got = (*db)->get(b(key));
      ASSERT_TRUE(got.has_value() && got->has_value()) << key;
      EXPECT_EQ(str(**got), value);
    }
    EXPECT_EQ((*db)->get(b(refused)), Result<std::optional<Bytes>>(std::nullopt));
  }  // closes without waiting on the ended thread

  auto reopened = Database::open(path, c);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  Database& db = **reopened;
  for (const auto& [key, value] : acked) {
    auto got = db.get(b(key));
    ASSERT_TRUE(got.has_value() && got->has_value()) << key;
    EXPECT_EQ(str(**got), value);
  }
  EXPECT_EQ(db.get(b(refused)), Result<std::optional<Bytes>>(std::nullopt));
  ASSERT_TRUE(db.put(b(key_on(db, 1, "reopened")), b("x"), 0, kForever).has_value());
}

TEST(ShardThreadEnd, CallerThreadWritesToTheShardFailFromThenOnAsEveryWriteDoes) {
  // The thread ends in a flush, after its memtable was sealed: the active
  // memtable is empty again, and nobody is left to flush it.
  TestDir dir;
  Config c;
  c.shard_count = 2;
  c.memtable_max_bytes = 1024;  // group commit on: puts go on the caller's thread
  auto db = Database::open(dir.path("db"), c);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  test_support::ErrorLogLines errors;
  util::set_io_fault_hook([&](util::IoOp op, std::string_view file) -> int {
    if (op == util::IoOp::Write && file.find("shard-1/") != std::string_view::npos &&
        file.ends_with(".sst")) {
      throw std::runtime_error("the disk driver threw");
    }
    return 0;
  });
  std::map<std::string, std::string> acked;
  std::optional<NimbrookError> ended;
  for (int i = 0; i < 1000 && !ended; ++i) {
    const std::string key = key_on(**db, 1, "fill-" + std::to_string(i));
    auto ts = (*db)->put(b(key), b(std::string(40, 'v')), 0, kForever);
    if (ts) acked[key] = std::string(40, 'v');
    else ended = ts.error();
  }
  util::set_io_fault_hook({});
  ASSERT_TRUE(ended.has_value()) << "the shard never flushed";
  const std::string why =
      "io error: shard 1 stopped: its thread ended (the disk driver threw); the database must be "
      "reopened";
  EXPECT_EQ(ended->to_string(), why);

  for (int i = 0; i < 50; ++i) {
    auto later = (*db)->put(b(key_on(**db, 1, "later-" + std::to_string(i))), b("x"), 0, kForever);
    ASSERT_FALSE(later.has_value()) << "put " << i << " after the thread ended was acknowledged";
    EXPECT_EQ(later.error().to_string(), why);
  }
  const std::string other = key_on(**db, 0, "other");
  ASSERT_TRUE((*db)->put(b(other), b("o"), 0, kForever).has_value());
  acked[other] = "o";
  for (const auto& [key, value] : acked) {
    auto got = (*db)->get(b(key));
    ASSERT_TRUE(got.has_value() && got->has_value()) << key;
    EXPECT_EQ(str(**got), value);
  }
}

}  // namespace
}  // namespace nimbrook::engine
