// Questions end to end through an open database: its engine made at open,
// the schema text, the generated statement's check, and running it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ai/tiny_model.h"
#include "api/open_database.h"
#include "sql/exec/executor.h"
#include "test_dir.h"

namespace nimbrook::api {
namespace {

using sql::SqlResult;
using ai::testing::make_tiny_model;

// The model location used when no path is configured, inside the database directory that open_db
// opens.
std::string default_model(const TestDir& dir) {
  return dir.path("db/" + std::string(kDefaultModelFile));
}

// Takes the config by value, so a caller's settings are kept while shard_count is overridden.
OpenDatabase open_db(const TestDir& dir, Config config = Config{}) {
  config.shard_count = 2;
  auto db = OpenDatabase::open(dir.path("db"), std::move(config));
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

void run(OpenDatabase& db, const std::string& text) {
  auto result = sql::execute_sql(*db.db, text);
  ASSERT_TRUE(result) << text << ": " << result.error().to_string();
}

// Records a failure when the read itself errors, and gives nullopt for that and for a missing key
// alike.
std::optional<std::string> stored(OpenDatabase& db, const std::string& key) {
  const std::vector<std::uint8_t> k(key.begin(), key.end());
  auto value = db.db->get(k);
  EXPECT_TRUE(value);
  if (!value || !*value) return std::nullopt;
  return std::string((*value)->begin(), (*value)->end());
}

TEST(Ask, WithoutAModelFileThereIsNoEngineAndAskIsNotAvailable) {
  TestDir dir;
  OpenDatabase db = open_db(dir);
  EXPECT_EQ(db.llm, nullptr);
  auto answer = db.ask("how many users?");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "LLM not available (no model loaded)");
}

// At open, an engine is made whenever the chosen model file exists, but the file is read only at
// the first question. A text file therefore opens without error and fails only when a question is
// asked.
TEST(Ask, EngineIsMadeAtOpenFromTheConfiguredOrDefaultPathAndNotLoadedYet) {
  TestDir dir;
  std::filesystem::create_directories(dir.path("db/.local/models"));
  std::ofstream(default_model(dir)) << "not a model";  // found out only at a question
  std::ofstream(dir.path("elsewhere.gguf")) << "not a model";
  struct Case {
    std::optional<std::string> configured;
    std::optional<std::string> engine_path;  // none: no engine
  };
  const Case cases[] = {
      {std::nullopt, default_model(dir)},
      {dir.path("elsewhere.gguf"), dir.path("elsewhere.gguf")},
      {dir.path("missing.gguf"), std::nullopt},  // the default file is not used then
  };
  for (const Case& c : cases) {
    Config config;
    config.llm_model_path = c.configured;
    // The value is checked below to reach the engine unchanged.
    config.llm_max_tokens = 7;
    OpenDatabase db = open_db(dir, config);
    if (!c.engine_path) {
      EXPECT_EQ(db.llm, nullptr);
      continue;
    }
    ASSERT_NE(db.llm, nullptr);
    EXPECT_EQ(db.llm->model_path(), *c.engine_path);
    EXPECT_EQ(db.llm->max_tokens(), 7u);
    EXPECT_FALSE(db.llm->loaded());
    auto answer = db.ask("q");
    ASSERT_FALSE(answer);
    // The error names the path that was tried, which tells the configured and the default case
    // apart.
    EXPECT_TRUE(answer.error().to_string().starts_with("LLM error: failed to load model " +
                                                       *c.engine_path + ": "))
        << answer.error().to_string();
  }
}

TEST(Ask, AskRunsTheGeneratedStatementAndReturnsItWithItsResult) {
  TestDir dir;
  ASSERT_TRUE(make_tiny_model(default_model(dir), "INSERT INTO users (pk, doc) VALUES ('z', '{}')"));
  OpenDatabase db = open_db(dir);
  run(db, "CREATE TABLE users (pk TEXT PRIMARY KEY)");
  auto answer = db.ask("add a user z");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->sql, "INSERT INTO users (pk, doc) VALUES ('z', '{}')");
  const auto* affected = answer->result.get_if<SqlResult::Affected>();
  ASSERT_NE(affected, nullptr);
  EXPECT_EQ(affected->rows_affected, 1u);
  EXPECT_EQ(stored(db, "table/users/z"), "{}");
  // The model loads lazily, so it is loaded only after this first question.
  EXPECT_TRUE(db.llm->loaded());
}

TEST(Ask, AskOfShowTablesListsTheTables) {
  TestDir dir;
  ASSERT_TRUE(make_tiny_model(default_model(dir), "SHOW TABLES"));
  OpenDatabase db = open_db(dir);
  run(db, "CREATE TABLE users (pk TEXT PRIMARY KEY)");
  auto answer = db.ask("which tables are there?");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->sql, "SHOW TABLES");
  const auto* rows = answer->result.get_if<SqlResult::Rows>();
  ASSERT_NE(rows, nullptr);
  // Through ask, table names come back as plain text, unlike ASK inside SQL, where a mixed result
  // list makes them JSON strings.
  EXPECT_EQ(rows->rows, std::vector<std::string>{"users"});
}

TEST(Ask, AskOfASelectReturnsTheStoredRows) {
  TestDir dir;
  ASSERT_TRUE(make_tiny_model(default_model(dir), "SELECT * FROM users"));
  OpenDatabase db = open_db(dir);
  run(db, "CREATE TABLE users (pk TEXT PRIMARY KEY)");
  run(db, "INSERT INTO users (pk, doc) VALUES ('a', '{\"name\":\"Ann\"}')");
  run(db, "INSERT INTO users (pk, doc) VALUES ('b', '{\"name\":\"Bob\"}')");
  auto answer = db.ask("how many users?");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->sql, "SELECT * FROM users");
  const auto* rows = answer->result.get_if<SqlResult::Rows>();
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->rows, (std::vector<std::string>{"{\"doc\":{\"name\":\"Ann\"},\"pk\":\"a\"}",
                                                 "{\"doc\":{\"name\":\"Bob\"},\"pk\":\"b\"}"}));
}

// A COPY TO and a file-reading table function are both refused, and the error names what was
// found.
TEST(Ask, GeneratedFileAccessIsRefusedBeforeAnythingRuns) {
  TestDir dir;
  const std::string out = dir.path("out.csv");
  struct Case {
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"COPY users TO '" + out + "'", "LLM error: generated SQL not allowed: COPY TO"},
      {"SELECT * FROM read_csv('/etc/passwd')",
       "LLM error: generated SQL not allowed: table function read_csv"},
  };
  for (const Case& c : cases) {
    // Removes the database so that each case's model file and data start fresh.
    std::filesystem::remove_all(dir.path("db"));
    ASSERT_TRUE(make_tiny_model(default_model(dir), c.answer));
    OpenDatabase db = open_db(dir);
    run(db, "CREATE TABLE users (pk TEXT PRIMARY KEY)");
    run(db, "INSERT INTO users (pk, doc) VALUES ('a', '{}')");
    auto answer = db.ask("export the users");
    ASSERT_FALSE(answer) << c.answer;
    EXPECT_EQ(answer.error().to_string(), c.error);
    // The output file must never appear, which shows the refusal happened before the statement
    // ran.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
}  // namespace nimbrook::api
