// A log that refuses writes. Acknowledged writes must never vanish while the
// process lives: once a shard's log has failed, writes on that shard are
// refused with Io until its memtable could be flushed, and closing flushes it
// too, or says at error level that it could not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/database.h"
#include "engine_test_util.h"
#include "error_log_lines.h"
#include "test_dir.h"
#include "util/io_fault.h"
#include "util/log.h"

namespace nimbrook::engine {
namespace {

using util::IoOp;

// Fails the chosen operations on files whose names end in `suffix` while
// switched on; installed for the fixture's lifetime.
class InjectedFaults {
 public:
  InjectedFaults() {
    util::set_io_fault_hook([this](IoOp op, std::string_view path) {
      if (!on_ || !path.ends_with(suffix_)) return 0;
      if (op == IoOp::Write && fail_writes_) return ENOSPC;
      if (op == IoOp::Sync && fail_syncs_) return EIO;
      return 0;
    });
  }
  ~InjectedFaults() { util::set_io_fault_hook({}); }

  // Writes (and, if asked, syncs) of files ending in `suffix` fail from now on.
  void fail(std::string suffix, bool syncs = false) {
    suffix_ = std::move(suffix);
    fail_writes_ = true;
    fail_syncs_ = syncs;
    on_ = true;
  }
  void heal() { on_ = false; }

 private:
  std::atomic<bool> on_{false};
  std::string suffix_;  // written only while off
  bool fail_writes_ = false;
  bool fail_syncs_ = false;
};

Config one_shard(bool group_commit) {
  Config c;
  c.shard_count = 1;
  c.group_commit_enabled = group_commit;
  return c;
}

std::string value_of(const std::string& key) { return "value of " + key; }

// Puts `key` and records it in `acked` when it returned a timestamp.
Result<std::uint64_t> put(Database& db, const std::string& key,
                          std::map<std::string, std::uint64_t>& acked) {
  auto ts = db.put(b(key), b(value_of(key)), 0, kForever);
  if (ts) acked[key] = *ts;
  return ts;
}

// Reopens `path` with working I/O: every acknowledged key is there with its
// value and timestamp, and every refused key is absent.
void expect_exactly_the_acknowledged(const std::string& path, const Config& c,
                                     const std::map<std::string, std::uint64_t>& acked,
                                     const std::vector<std::string>& refused) {
  auto db = Database::open(path, c);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  std::map<std::string, std::uint64_t> present;
  const std::vector<PrefixScanRow> rows = (*db)->scan_prefix({}).value();
  for (const PrefixScanRow& row : rows) {
    EXPECT_EQ(str(row.value), value_of(str(row.key)));
    present[str(row.key)] = row.commit_ts;
  }
  for (const auto& [key, ts] : acked) {
    ASSERT_TRUE(present.count(key)) << "acknowledged and lost: " << key;
    EXPECT_EQ(present[key], ts) << key;
  }
  for (const std::string& key : refused) EXPECT_FALSE(present.count(key)) << key;
}

TEST(WriteFailure, AfterAFailedGroupWritePutsFailWithIoUntilTheLogTakesWritesAgain) {
  TestDir dir;
  const std::string path = dir.path("db");
  const Config c = one_shard(true);
  std::map<std::string, std::uint64_t> acked;
  std::vector<std::string> refused;
  {
    InjectedFaults faults;
    auto db = Database::open(path, c).value();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(put(*db, "before/" + std::to_string(i), acked));

    faults.fail(".wal", /*syncs=*/true);
    // Caller-thread puts are acknowledged until the group-commit thread has
    // met the failure; from then on every put is refused.
    std::optional<NimbrookError> first_refusal;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; !first_refusal && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string key = "during/" + std::to_string(i);
      if (auto ts = put(*db, key, acked); !ts) {
        first_refusal = ts.error();
        refused.push_back(key);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(first_refusal.has_value()) << "puts kept being acknowledged by a failed log";
    EXPECT_EQ(first_refusal->kind(), ErrorKind::Io) << first_refusal->to_string();
    for (int i = 0; i < 3; ++i) {
      const std::string key = "refused/" + std::to_string(i);
      auto ts = put(*db, key, acked);
      ASSERT_FALSE(ts.has_value()) << key;
      EXPECT_EQ(ts.error().kind(), ErrorKind::Io);
      refused.push_back(key);
    }
    // Acknowledged writes stay readable meanwhile.
    for (const auto& [key, ts] : acked) {
      EXPECT_EQ(db->get(b(key)).value(), b(value_of(key))) << key;
    }

    faults.heal();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(put(*db, "healed/" + std::to_string(i), acked));
  }
  expect_exactly_the_acknowledged(path, c, acked, refused);
}

TEST(WriteFailure, ClosingWritesAcknowledgedPutsToATableFileWhenOnlyTheLogRefusesWrites) {
  struct Row {
    const char* name;
    bool group_commit;
    bool syncs_fail;
  };
  const Row rows[] = {
      {"group commit, log writes fail", true, false},
      {"group commit, log writes and syncs fail", true, true},
      {"shard thread, log writes fail", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    const std::string path = dir.path("db");
    const Config c = one_shard(row.group_commit);
    std::map<std::string, std::uint64_t> acked;
    std::vector<std::string> refused;
    {
      test_support::ErrorLogLines errors;
      InjectedFaults faults;
      auto db = Database::open(path, c).value();
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(put(*db, "logged/" + std::to_string(i), acked));
      faults.fail(".wal", row.syncs_fail);
      for (int i = 0; i < 50; ++i) {
        const std::string key = "unlogged/" + std::to_string(i);
        if (!put(*db, key, acked)) refused.push_back(key);
      }
      db.reset();  // closes while the log still refuses writes
      // Nothing acknowledged was left behind, so no error was reported at close.
      for (const std::string& line : errors.lines()) {
        EXPECT_FALSE(line.starts_with("closing with")) << line;
      }
    }
    expect_exactly_the_acknowledged(path, c, acked, refused);
  }
}

TEST(WriteFailure, AClosingThatCannotMakeAcknowledgedPutsDurableSaysSoAtErrorLevel) {
  TestDir dir;
  const std::string path = dir.path("db");
  test_support::ErrorLogLines errors;
  {
    InjectedFaults faults;
    auto db = Database::open(path, one_shard(true)).value();
    faults.fail("", /*syncs=*/true);  // every file refuses writes, to the end
    ASSERT_TRUE(db->put(b("k"), b("v"), 0, kForever).has_value());
    db.reset();
  }
  const std::vector<std::string> lines = errors.lines();
  const auto closing = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("closing with acknowledged writes that may not be durable (io error: "
                            "shard 0: its log failed (");
  });
  EXPECT_NE(closing, lines.end()) << testing::PrintToString(lines);
}

}  // namespace
}  // namespace nimbrook::engine
