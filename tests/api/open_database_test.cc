// Opening a database for a host: the root and the model path stay where the
// open named them, and the insight runtime runs when the configuration asks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai/ai_runtime.h"
#include "ai/tiny_model.h"
#include "api/open_database.h"
#include "engine/database.h"
#include "ledger/ai_records.h"
#include "test_dir.h"

namespace nimbrook::api {
namespace {

using engine::Bytes;

// The largest 64-bit value, passed as `valid_to` so that each version written here stays valid
// with no end.
constexpr std::uint64_t kForever = UINT64_MAX;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Returns the stored value as text, or nullopt when the key is absent. A failed read is not turned
// into nullopt, since `value()` is taken from the get's result first.
std::optional<std::string> stored(engine::Database& db, std::string_view key) {
  auto value = db.get(bytes_of(key)).value();
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

// Changes the working directory for one scope.
class WorkingDir {
 public:
  // Saves the working directory at construction; the destructor puts it back, even when an
  // assertion leaves the test early.
  WorkingDir() : saved_(std::filesystem::current_path()) {}
  ~WorkingDir() { std::filesystem::current_path(saved_); }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;
  // May be called any number of times; only the directory saved at construction is restored.
  void enter(const std::string& dir) { std::filesystem::current_path(dir); }

 private:
  std::filesystem::path saved_;
};

// Small memtables, so that a few puts flush table files and the manifest.
Config flushing_config() {
  Config c;
  c.shard_count = 2;
  // Each put below carries a value of more than 100 bytes, so 40 puts, about 4,200 bytes, overrun
  // the 1,024-byte memtables of two shards several times.
  c.memtable_max_bytes = 1024;
  return c;
}

OpenDatabase open_ok(const std::string& path, Config config) {
  auto db = OpenDatabase::open(path, std::move(config));
  // Uses EXPECT rather than ASSERT, so the open's error text is printed with the failure.
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

void put_many(engine::Database& db, const std::string& prefix) {
  for (int i = 0; i < 40; ++i) {
    const std::string key = prefix + std::to_string(i);
    // The value is the key followed by 100 dots, so it is 100 bytes longer than the key.
    ASSERT_TRUE(db.put(bytes_of(key), bytes_of(key + std::string(100, '.')), 0, kForever))
        << key;
  }
}

void expect_all(engine::Database& db, const std::string& prefix, bool present) {
  for (int i = 0; i < 40; ++i) {
    const std::string key = prefix + std::to_string(i);
    EXPECT_EQ(stored(db, key).has_value(), present) << key;
  }
}

TEST(OpenDatabase, RelativeRootsStayWithTheDirectoriesTheyNamed) {
  TestDir dir;
  const std::string a = dir.path("a"), b = dir.path("b");
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  WorkingDir cwd;
  cwd.enter(a);
  OpenDatabase first = open_ok("db", flushing_config());
  // `canonical` resolves "a" in full, so the root is stored as an absolute path, not as the
  // relative "db" that was given.
  EXPECT_EQ(first.db->root(), std::filesystem::canonical(a).string() + "/db");
  put_many(*first.db, "a-before-");
  cwd.enter(b);
  OpenDatabase second = open_ok("db", flushing_config());
  put_many(*second.db, "b-");
  put_many(*first.db, "a-after-");  // flushes after the change of directory
  expect_all(*first.db, "a-after-", true);
  // Both handles are closed before the reopens, since a second open of a directory is refused
  // while the first one holds it.
  second = OpenDatabase{};
  first = OpenDatabase{};

  // Reopening by absolute path shows that each database's writes, including those flushed after
  // the directory change, landed under its own root and none in the other.
  OpenDatabase reopened_a = open_ok(a + "/db", flushing_config());
  expect_all(*reopened_a.db, "a-before-", true);
  expect_all(*reopened_a.db, "a-after-", true);
  expect_all(*reopened_a.db, "b-", false);
  reopened_a = OpenDatabase{};
  OpenDatabase reopened_b = open_ok(b + "/db", flushing_config());
  expect_all(*reopened_b.db, "b-", true);
  expect_all(*reopened_b.db, "a-before-", false);
  expect_all(*reopened_b.db, "a-after-", false);
}

TEST(OpenDatabase, RelativeModelPathsStayWhereTheOpenFoundThem) {
  TestDir dir;
  WorkingDir cwd;
  cwd.enter(dir.root());
  // The first case has no configured model, so the open looks for `kDefaultModelFile` under its
  // root.
  ASSERT_TRUE(ai::testing::make_tiny_model(dir.path("a/db/" + std::string(kDefaultModelFile)),
                                           "SHOW TABLES"));
  ASSERT_TRUE(ai::testing::make_tiny_model(dir.path("models/m.gguf"), "SHOW TABLES;"));
  std::filesystem::create_directories(dir.path("elsewhere"));
  struct Case {
    std::string root;
    std::optional<std::string> model;
    std::string sql;
  };
  const Case cases[] = {
      {"a/db", std::nullopt, "SHOW TABLES"},  // the default file under a relative root
      {"b/db", "models/m.gguf", "SHOW TABLES;"},  // a relative configured path
  };
  for (const Case& c : cases) {
    // Each case opens from the test root, so both relative names resolve there and not in
    // "elsewhere".
    cwd.enter(dir.root());
    Config config;
    config.shard_count = 1;
    config.llm_model_path = c.model;
    OpenDatabase db = open_ok(c.root, std::move(config));
    ASSERT_NE(db.llm, nullptr) << c.root;
    // The open turns the model path into an absolute one under the test root.
    EXPECT_TRUE(db.llm->model_path().starts_with(dir.root() + "/")) << db.llm->model_path();
    cwd.enter(dir.path("elsewhere"));  // the model is loaded only now
    auto answer = db.ask("anything");
    ASSERT_TRUE(answer) << c.root << ": " << answer.error().to_string();
    // The two models answer with different SQL, so the answer shows which file was loaded.
    EXPECT_EQ(answer->sql, c.sql);
  }
}

TEST(OpenDatabase, RunsTheRuntimeWhenEnabledAndStampsRecordsWithTheWallClock) {
  TestDir dir;
  Config config;
  config.shard_count = 3;
  config.ai_runtime_enabled = true;
  std::shared_ptr<ai::SharedAiRuntimeStats> stats;
  std::uint64_t ts;
  const std::uint64_t before = ai::system_wall_clock_ms();
  {
    auto opened = OpenDatabase::open(dir.path("db"), config);
    ASSERT_TRUE(opened) << opened.error().to_string();
    stats = opened->ai_stats;
    ASSERT_NE(stats, nullptr);
    // The database closes at the end of this scope; `stats` is a shared pointer and stays readable
    // after the close.
    ts = opened->db->put(bytes_of("k"), bytes_of("error"), 0, kForever).value();
  }
  const std::uint64_t after = ai::system_wall_clock_ms();
  // After the close, exactly one insight has been written for the single put.
  EXPECT_EQ(stats->snapshot().insights_written, 1u);

  Config off = config;
  off.ai_runtime_enabled = false;
  // Reopens with the runtime off, so nothing else writes while the stored insight is read;
  // `ai_stats` is then null.
  auto without = OpenDatabase::open(dir.path("db"), off);
  ASSERT_TRUE(without) << without.error().to_string();
  EXPECT_EQ(without->ai_stats, nullptr);
  const Bytes key = bytes_of("k");
  auto insight =
      ai::read_ai_insight(bytes_of(stored(*without->db, ai::insight_storage_key(key, ts)).value()));
  ASSERT_TRUE(insight) << insight.error().to_string();
  // The insight's time must lie between the wall clock read before the open and the one read after
  // the close.
  EXPECT_GE(insight->generated_at_ms, before);
  EXPECT_LE(insight->generated_at_ms, after);
  // The cluster id starts with the minute number, zero-padded to 10 digits, and a dash. For
  // example, 1,200,000 ms is minute 20, giving "0000000020-".
  const std::string minute = std::to_string(insight->generated_at_ms / 60000);
  EXPECT_EQ(insight->cluster_id.substr(0, 11), std::string(10 - minute.size(), '0') + minute + "-");
}

}  // namespace
}  // namespace nimbrook::api
