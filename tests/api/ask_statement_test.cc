// The ASK statement inside SQL: the generated statement's result in its own
// shape with the generated text in front, run in a call of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai/ask.h"
#include "ai/tiny_model.h"
#include "api/open_database.h"
#include "sql/exec/executor.h"
#include "sql/parser/parser.h"
#include "test_dir.h"

namespace nimbrook::api {
namespace {

using sql::SqlResult;
using ai::testing::make_tiny_model;

// A database whose model answers `answer` to every question, with table
// users holding row a.
OpenDatabase open_answering(const TestDir& dir, const std::string& answer) {
  // Clears the previous case's database so that each case starts with its own model file and a
  // fresh table.
  std::filesystem::remove_all(dir.path("db"));
  EXPECT_TRUE(make_tiny_model(dir.path("db/" + std::string(kDefaultModelFile)), answer));
  Config config;
  config.shard_count = 2;
  auto db = OpenDatabase::open(dir.path("db"), std::move(config));
  EXPECT_TRUE(db) << db.error().to_string();
  // Both statements run in one call; the expected results below rely on users holding only row a
  // with doc {"n":1}.
  EXPECT_TRUE(db->sql("CREATE TABLE users (pk TEXT PRIMARY KEY);"
                      "INSERT INTO users (pk, doc) VALUES ('a', '{\"n\":1}')"));
  return std::move(*db);
}

// The result as text, so that a mismatch prints readably.
std::string describe(const SqlResult& result) {
  // A missing commit timestamp prints as "-", so a result without one never matches a result whose
  // timestamp is 0.
  if (const auto* a = result.get_if<SqlResult::Affected>()) {
    return "affected " + std::to_string(a->rows_affected) +
           (a->commit_ts ? " ts=" + std::to_string(*a->commit_ts) : " -") + " " + a->message;
  }
  if (const auto* r = result.get_if<SqlResult::Rows>()) {
    std::string out = r->raw_text ? "raw rows" : "rows";
    for (const std::string& row : r->rows) out += "\n" + row;
    return out;
  }
  return "report " + result.as<SqlResult::Report>().text;
}

// Gives nullopt both when the read fails and when the key holds no value.
std::optional<std::string> stored_answer(OpenDatabase& db, const std::string& key) {
  auto value = db.db->get(std::vector<std::uint8_t>(key.begin(), key.end()));
  if (!value || !*value) return std::nullopt;
  return std::string((*value)->begin(), (*value)->end());
}

// A rows result gains a leading JSON row carrying "__generated_sql". Affected and report results
// have "-- Generated SQL: " and the statement put in front of their message or text instead.
TEST(AskStatement, ResultTakesTheGeneratedStatementsShapeWithTheSqlInFront) {
  TestDir dir;
  struct Case {
    std::string answer;
    SqlResult expected;
  };
  const std::string insert = "INSERT INTO users (pk, doc) VALUES ('z', '{}')";
  const Case cases[] = {
      {"SELECT * FROM users",
       SqlResult::Rows{{R"({"__generated_sql":"SELECT * FROM users"})",
                        R"({"doc":{"n":1},"pk":"a"})"}}},
      {"SELECT count(*) FROM users",
       SqlResult::Rows{{R"({"__generated_sql":"SELECT count(*) FROM users"})", "1"}}},
      // Table names are plain texts; in this mixed list they become JSON
      // strings so that every row reads back as JSON.
      {"SHOW TABLES", SqlResult::Rows{{R"({"__generated_sql":"SHOW TABLES"})", R"("users")"}}},
      {insert, SqlResult::Affected{0, "-- Generated SQL: " + insert + "\ninserted 1 row", 1}},
      {"EXPLAIN SELECT * FROM users",
       SqlResult::Report{"-- Generated SQL: EXPLAIN SELECT * FROM users\n"
                         "Query Plan:\n  Project cols=1\n"
                         "    FullScan table=users est_rows=1000 cost=1000.0\n"
                         "Estimated cost: 1000.0"}},
  };
  for (const Case& c : cases) {
    OpenDatabase db = open_answering(dir, c.answer);
    auto result = db.sql("ASK 'a question'");
    ASSERT_TRUE(result) << c.answer << ": " << result.error().to_string();
    // An insert must have committed and stored row z. Its timestamp is then set to 0 so that the
    // text comparison does not depend on the value the storage chose.
    if (auto* affected = std::get_if<SqlResult::Affected>(&result->node)) {
      ASSERT_TRUE(affected->commit_ts.has_value()) << c.answer;
      EXPECT_EQ(stored_answer(db, "table/users/z"), "{}");
      affected->commit_ts = 0;  // its value is the storage's business
    }
    EXPECT_EQ(describe(*result), describe(c.expected)) << c.answer;
  }
}

TEST(AskStatement, GeneratedSqlRunsInItsOwnCallOutsideTheOpenTransaction) {
  TestDir dir;
  {
    // Committed on its own: ROLLBACK of the calling text does not undo it.
    OpenDatabase db = open_answering(dir, "INSERT INTO users (pk, doc) VALUES ('z', '{}')");
    // The ROLLBACK reports 0 staged writes, and row z is still stored afterwards, so the generated
    // insert committed by itself outside the transaction.
    auto result = db.sql("BEGIN; ASK 'add z'; ROLLBACK");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->as<SqlResult::Affected>().message, "ROLLBACK (0 staged writes discarded)");
    EXPECT_EQ(stored_answer(db, "table/users/z"), "{}");
  }
  {
    // And it does not see what the calling text has staged.
    OpenDatabase db = open_answering(dir, "SELECT pk FROM users");
    // A session built by hand keeps the transaction open across calls, so its staged writes can be
    // inspected after ASK.
    const sql::QuestionAnswerer answerer = ai::question_answerer(*db.db, db.llm.get());
    sql::SqlSession session;
    session.answerer = &answerer;
    for (const char* text : {"BEGIN", "INSERT INTO users (pk, doc) VALUES ('staged', '{}')"}) {
      ASSERT_TRUE(sql::execute_stmt(*db.db, session, sql::parse_sql(text).value())) << text;
    }
    auto result = sql::execute_stmt(*db.db, session, sql::parse_sql("ASK 'who?'").value());
    ASSERT_TRUE(result) << result.error().to_string();
    // Only row a appears: the generated SELECT does not see the row staged in the open
    // transaction.
    EXPECT_EQ(describe(*result), "rows\n"
                                 R"({"__generated_sql":"SELECT pk FROM users"})" "\n"
                                 R"({"pk":"a"})");
    // The staged insert is still pending; ASK neither committed it nor dropped it.
    EXPECT_EQ(session.staged.size(), 1u);
  }
}

TEST(AskStatement, FailsAsTheQuestionPathFails) {
  TestDir dir;
  {
    Config config;
    config.shard_count = 2;
    auto db = OpenDatabase::open(dir.path("no-model"), std::move(config));
    ASSERT_TRUE(db) << db.error().to_string();
    auto result = db->sql("ASK 'how many users?'");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "LLM not available (no model loaded)");
    // A SQL call made without an answerer has no engine either.
    auto plain = sql::execute_sql(*db->db, "ASK 'how many users?'");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().to_string(), "LLM not available (no model loaded)");
  }
  struct Case {
    std::string answer;
    std::string error;
  };
  // The COPY case would write here. Checking after every case that the file does not exist shows
  // the refusal came before anything ran.
  const std::string out = dir.path("out.csv");
  // The cases are an empty answer, a statement that fails when run, an ASK nested in the answer,
  // and a COPY TO hidden under EXPLAIN ANALYZE; each is refused or fails with the error shown.
  const Case cases[] = {
      {"", "LLM error: LLM returned empty SQL"},
      {"SELECT * FROM nosuch", "sql execution error: table or view nosuch does not exist"},
      {"ASK 'again'", "LLM error: generated SQL not allowed: ASK"},
      {"EXPLAIN ANALYZE COPY users TO '" + out + "'",
       "LLM error: generated SQL not allowed: COPY TO"},
  };
  for (const Case& c : cases) {
    OpenDatabase db = open_answering(dir, c.answer);
    // The INSERT runs before ASK, so its row must survive ASK's failure.
    auto result = db.sql("INSERT INTO users (pk, doc) VALUES ('before', '{}'); ASK 'q'");
    ASSERT_FALSE(result) << c.answer;
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(stored_answer(db, "table/users/before"), "{}") << "statements before ASK keep their effect";
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
}  // namespace nimbrook::api
