// Questions end to end: an open database with its engine, the schema text,
// the generated statement's check, and running it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ai/ask.h"
#include "ai/generated_sql_guard.h"
#include "ai/open_database.h"
#include "ai/schema_context.h"
#include "sql/exec/executor.h"
#include "test_dir.h"
#include "tiny_model.h"

namespace nimbrook::ai {
namespace {

using sql::SqlResult;
using testing::make_tiny_model;

// The database directory is always "db" under the test directory, and kDefaultModelFile gives the
// file's place inside it. A tiny model written here becomes the engine's model when no path is
// configured. The engine-path test creates db/.local/models before writing a file at this path.
std::string default_model(const TestDir& dir) {
  return dir.path("db/" + std::string(kDefaultModelFile));
}

// The config is taken by value, so the shard-count override touches only this copy. Every open
// uses the same "db" directory, so a later open in one test sees what an earlier one wrote. A
// failed open is recorded with EXPECT, because a helper that returns a value cannot use ASSERT.
OpenDatabase open_db(const TestDir& dir, Config config = Config{}) {
  config.shard_count = 2;
  auto db = OpenDatabase::open(dir.path("db"), std::move(config));
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

// The ASSERT inside this void helper returns only from the helper. The calling test goes on, but
// it is still marked failed with the statement and the executor's error.
void run(OpenDatabase& db, const std::string& text) {
  auto result = sql::execute_sql(*db.db, text);
  ASSERT_TRUE(result) << text << ": " << result.error().to_string();
}

// The read result has two layers. The outer one says whether the read worked, and a failure is
// recorded here. The inner one says whether the key holds a value. Both a failed read and an
// absent key give nullopt.
std::optional<std::string> stored(OpenDatabase& db, const std::string& key) {
  const std::vector<std::uint8_t> k(key.begin(), key.end());
  auto value = db.db->get(k);
  EXPECT_TRUE(value);
  if (!value || !*value) return std::nullopt;
  return std::string((*value)->begin(), (*value)->end());
}

// With no model file at the default path, the database opens without an engine. ask then fails
// with this exact text rather than trying to load anything.
TEST(LlmAsk, WithoutAModelFileThereIsNoEngineAndAskIsNotAvailable) {
  TestDir dir;
  OpenDatabase db = open_db(dir);
  EXPECT_EQ(db.llm, nullptr);
  auto answer = db.ask("how many users?");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "LLM not available (no model loaded)");
}

// There are three cases. With nothing configured, the default file is used. A configured file that
// exists is used as given. A configured file that is missing gives no engine, even though the
// default file exists. Both files hold junk, so each engine is made at open without a load, and
// the first question's load fails.
TEST(LlmAsk, EngineIsMadeAtOpenFromTheConfiguredOrDefaultPathAndNotLoadedYet) {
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
    // This is set so the engine's max_tokens() can be checked to carry the configured value of 7.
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
    // The first question is what triggers the load. The error names the engine's own path,
    // followed by the library's reason.
    auto answer = db.ask("q");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().to_string().starts_with("LLM error: failed to load model " +
                                                       *c.engine_path + ": "))
        << answer.error().to_string();
  }
}

// The tiny model answers the same INSERT for any question, so this checks three things: that ask
// runs the statement, that it returns the text, and that the model stays loaded afterwards.
TEST(LlmAsk, AskRunsTheGeneratedStatementAndReturnsItWithItsResult) {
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
  // The row is stored under table/<table>/<pk>, with the document "{}" as its value.
  EXPECT_EQ(stored(db, "table/users/z"), "{}");
  EXPECT_TRUE(db.llm->loaded());
}

// SHOW TABLES comes back as Rows holding one table name per row.
TEST(LlmAsk, AskOfShowTablesListsTheTables) {
  TestDir dir;
  ASSERT_TRUE(make_tiny_model(default_model(dir), "SHOW TABLES"));
  OpenDatabase db = open_db(dir);
  run(db, "CREATE TABLE users (pk TEXT PRIMARY KEY)");
  auto answer = db.ask("which tables are there?");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->sql, "SHOW TABLES");
  const auto* rows = answer->result.get_if<SqlResult::Rows>();
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->rows, std::vector<std::string>{"users"});
}

// The model's answer does not depend on the question, so "how many users?" still runs SELECT *.
// Each row comes back as one JSON text, with doc before pk.
TEST(LlmAsk, AskOfASelectReturnsTheStoredRows) {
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

// Each case wipes the database directory and writes a new model, so the cases share no state.
// out.csv never appearing shows that the COPY was refused before it could run, not after.
TEST(LlmAsk, GeneratedFileAccessIsRefusedBeforeAnythingRuns) {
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
    std::filesystem::remove_all(dir.path("db"));
    ASSERT_TRUE(make_tiny_model(default_model(dir), c.answer));
    OpenDatabase db = open_db(dir);
    run(db, "CREATE TABLE users (pk TEXT PRIMARY KEY)");
    run(db, "INSERT INTO users (pk, doc) VALUES ('a', '{}')");
    auto answer = db.ask("export the users");
    ASSERT_FALSE(answer) << c.answer;
    EXPECT_EQ(answer.error().to_string(), c.error);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// The checks here cover several rules. Table-function names match in any case, but the refusal
// quotes them as written. A column named read_csv is allowed. Refusals reach into CTEs,
// subqueries, UNION arms, CREATE TABLE AS and EXPLAIN. EXPLAIN ANALYZE is unwrapped at every
// level, so a COPY or ASK beneath one or two of them is still found.
TEST(LlmAsk, GeneratedSqlCheckLooksIntoEveryNestedStatement) {
  struct Case {
    std::string sql;
    std::string refused;  // empty: allowed
  };
  const Case cases[] = {
      {"SELECT * FROM users", ""},
      {"INSERT INTO users (pk, doc) VALUES ('z', '{}')", ""},
      {"CREATE TABLE t (pk TEXT PRIMARY KEY)", ""},
      {"SELECT read_csv FROM users", ""},  // a column, not a file
      {"SELECT * FROM ai_top_risks", ""},
      {"COPY users TO 'out.csv'", "COPY TO"},
      {"COPY users FROM 'in.csv'", "COPY FROM"},
      {"ASK 'how many users?'", "ASK"},
      {"SELECT * FROM read_csv('/etc/passwd')", "table function read_csv"},
      {"select * from READ_JSON('x')", "table function READ_JSON"},
      {"SELECT * FROM read_ndjson('x')", "table function read_ndjson"},
      {"SELECT * FROM read_parquet('x')", "table function read_parquet"},
      {"SELECT * FROM Read_Csv('x')", "table function Read_Csv"},
      {"WITH a AS (SELECT * FROM read_csv('f')) SELECT * FROM a", "table function read_csv"},
      {"SELECT * FROM (SELECT * FROM read_json('f')) AS s", "table function read_json"},
      {"SELECT * FROM users UNION SELECT * FROM read_csv('f')", "table function read_csv"},
      {"CREATE TABLE x AS SELECT * FROM read_csv('f')", "table function read_csv"},
      {"EXPLAIN SELECT * FROM read_csv('f')", "table function read_csv"},
      {"EXPLAIN ANALYZE SELECT * FROM read_ndjson('f')", "table function read_ndjson"},
      // EXPLAIN ANALYZE runs its statement.
      {"EXPLAIN ANALYZE COPY users TO 'out.csv'", "COPY TO"},
      {"EXPLAIN ANALYZE EXPLAIN ANALYZE COPY users FROM 'in.csv'", "COPY FROM"},
      {"EXPLAIN ANALYZE ASK 'how many users?'", "ASK"},
      {"EXPLAIN ANALYZE SELECT * FROM users", ""},
  };
  // A refusal must equal the whole error, with both the Llm kind and the exact "generated SQL not
  // allowed: " text.
  for (const Case& c : cases) {
    const Status status = check_generated_sql(c.sql);
    if (c.refused.empty()) {
      EXPECT_TRUE(status) << c.sql << ": " << status.error().to_string();
    } else {
      EXPECT_EQ(status, fail(NimbrookError::llm("generated SQL not allowed: " + c.refused)))
          << c.sql << ": " << (status ? "allowed" : status.error().to_string());
    }
  }
  // Text that does not parse keeps the parser's error.
  const Status bad = check_generated_sql("Sure!");
  // The check parses first, so text that is not SQL fails as a parse error and not as a refusal.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::SqlParse);
}

// An empty catalog gives the placeholder line. Tables are listed by name, so p comes before users.
// INT is shown as INTEGER. A table declared with only pk still lists a JSON doc column. Entries
// that do not describe a table are left out.
TEST(LlmAsk, SchemaContextDescribesEveryTableThatDescribes) {
  TestDir dir;
  OpenDatabase db = open_db(dir);
  EXPECT_EQ(gather_schema_context(*db.db), "(no tables exist yet)\n");

  run(db, "CREATE TABLE users (pk TEXT PRIMARY KEY)");
  run(db, "CREATE TABLE p (id INT PRIMARY KEY, n TEXT)");
  // Catalog keys written around SQL: one that does not describe, and one
  // whose name is SQL text that must never run.
  const auto raw_put = [&](const std::string& key, const std::string& value) {
    const std::vector<std::uint8_t> k(key.begin(), key.end());
    ASSERT_TRUE(db.db->put(k, std::vector<std::uint8_t>(value.begin(), value.end()), 0,
                           UINT64_MAX));
  };
  raw_put("__meta/table/broken", "not json");
  // This value parses, yet the table is absent from the expected text below, so the SQL-shaped
  // name never reaches the prompt.
  raw_put("__meta/table/x; DROP TABLE users",
          "{\"pk\":\"pk\",\"doc\":\"json\",\"columns\":[],\"schema_mode\":\"legacy\"}");

  auto text = gather_schema_context(*db.db);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text,
            "Table: p\n"
            "  {\"column\":\"id\",\"primary_key\":true,\"type\":\"INTEGER\"}\n"
            "  {\"column\":\"n\",\"primary_key\":false,\"type\":\"TEXT\"}\n"
            "Table: users\n"
            "  {\"column\":\"pk\",\"primary_key\":true,\"type\":\"TEXT\"}\n"
            "  {\"column\":\"doc\",\"primary_key\":false,\"type\":\"JSON\"}\n");
  // The users table is still in the catalog, which shows that the text "DROP TABLE users" in the
  // name never ran.
  EXPECT_TRUE(stored(db, "__meta/table/users"));
}

}  // namespace
}  // namespace nimbrook::ai
