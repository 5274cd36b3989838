// UPDATE and DELETE whose WHERE clause is exactly pk = 'literal' read that
// one key, as SELECT does: the other rows of the table are not looked at, so
// a row key elsewhere in the table that a scan refuses (its pk is not UTF-8)
// does not stop them, while every statement that scans still fails on it.
// An UPDATE of many rows that fails on one keeps the rows before it written.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "open_test_db.h"
#include "sql/exec/executor.h"
#include "test_dir.h"

namespace nimbrook::sql {
namespace {

std::optional<std::string> stored(engine::Database& db, const std::string& key) {
  std::optional<engine::Bytes> value = db.get(key_view(key)).value();
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

std::string run_sql(engine::Database& db, const std::string& sql) {
  Result<SqlResult> result = execute_sql(db, sql);
  if (!result) return "error " + result.error().to_string();
  const auto& affected = result->as<SqlResult::Affected>();
  return affected.message + (affected.commit_ts ? " ts" : " -");
}

TEST(WriteStatements, ByPkReadOnlyThatKeyInEveryShapeAndTime) {
  struct Case {
    std::string sql;
    std::string result;
    std::optional<std::string> row_a;  // table/t/a afterwards
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET n = 2 WHERE pk = 'a'", "updated 1 row(s) ts", R"({"n":2.0})"},
      {"UPDATE t SET n = 2 WHERE 'a' = pk", "updated 1 row(s) ts", R"({"n":2.0})"},
      {"UPDATE t SET n = 2 WHERE PK = 'a'", "updated 1 row(s) ts", R"({"n":2.0})"},
      {"UPDATE t SET doc = '{\"w\":1}' WHERE pk = 'a' VALID AT 7", "updated 1 row(s) ts",
       R"({"w":1})"},
      // As of the first insert the row held n = 1.
      {"UPDATE t SET m = n WHERE pk = 'a' AS OF $FIRST", "updated 1 row(s) ts",
       R"({"m":1.0,"n":1})"},
      {"UPDATE t SET n = 2 WHERE pk = 'a' AS OF 0", "updated 0 row(s) -", R"({"n":5})"},
      {"UPDATE t SET n = 2 WHERE pk = 'missing'", "updated 0 row(s) -", R"({"n":5})"},
      {"DELETE FROM t WHERE pk = 'a'", "deleted 1 row(s) ts", ""},
      {"DELETE FROM t WHERE 'a' = pk AS OF $FIRST VALID AT 3", "deleted 1 row(s) ts", ""},
      {"BEGIN; UPDATE t SET n = n + 1 WHERE pk = 'a'; UPDATE t SET n = n + 1 WHERE pk = 'a'; "
       "COMMIT",
       "COMMIT (2 writes) ts", R"({"n":7.0})"},
      {"BEGIN; DELETE FROM t WHERE pk = 'a'; UPDATE t SET n = 0 WHERE pk = 'a'; COMMIT",
       "COMMIT (1 writes) ts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TestDir dir;
    auto db = open_test_db(dir.path("db"), Config{});
    ASSERT_TRUE(execute_sql(*db, "CREATE TABLE t (pk TEXT PRIMARY KEY)"));
    const std::uint64_t first =
        *execute_sql(*db, R"(INSERT INTO t (pk, doc) VALUES ('a', '{"n":1}'))")
             ->as<SqlResult::Affected>()
             .commit_ts;
    ASSERT_TRUE(execute_sql(*db, R"(INSERT INTO t (pk, doc) VALUES ('a', '{"n":5}'))"));
    // A row the scan refuses: its pk is not UTF-8.
    ASSERT_TRUE(db->put(key_view("table/t/b\xff"), engine::Bytes{'{', '}'}, 0, UINT64_MAX));
    std::string sql = c.sql;
    if (const std::size_t at = sql.find("$FIRST"); at != std::string::npos) {
      sql.replace(at, 6, std::to_string(first));
    }
    EXPECT_EQ(run_sql(*db, sql), c.result);
    EXPECT_EQ(stored(*db, "table/t/a"), c.row_a);
    EXPECT_EQ(stored(*db, "table/t/b\xff"), "{}");
  }
}

TEST(WriteStatements, StatementsThatScanStillRefuseANonUtf8Pk) {
  TestDir dir;
  auto db = open_test_db(dir.path("db"), Config{});
  ASSERT_TRUE(execute_sql(*db, "CREATE TABLE t (pk TEXT PRIMARY KEY)"));
  ASSERT_TRUE(execute_sql(*db, R"(INSERT INTO t (pk, doc) VALUES ('a', '{"n":1}'))"));
  ASSERT_TRUE(db->put(key_view("table/t/b\xff"), engine::Bytes{'{', '}'}, 0, UINT64_MAX));
  for (const std::string sql : {"UPDATE t SET n = 2", "UPDATE t SET n = 2 WHERE pk = 'a' OR n = 9",
                                "DELETE FROM t WHERE pk = 5", "DELETE FROM t"}) {
    EXPECT_EQ(run_sql(*db, sql), "error sql execution error: row key contains non-utf8 pk") << sql;
  }
  EXPECT_EQ(stored(*db, "table/t/a"), R"({"n":1})");
}

TEST(WriteStatements, AnUpdateThatFailsOnARowKeepsTheRowsBeforeItWritten) {
  TestDir dir;
  auto db = open_test_db(dir.path("db"), Config{});
  ASSERT_TRUE(execute_sql(*db, "CREATE TABLE t (pk TEXT PRIMARY KEY)"));
  for (const std::string pk : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(execute_sql(*db, "INSERT INTO t (pk, doc) VALUES ('" + pk + "', '{}')"));
  }
  EXPECT_EQ(run_sql(*db, "UPDATE t SET doc = CASE WHEN pk = 'c' THEN 5 ELSE '{\"x\":1}' END"),
            "error sql execution error: UPDATE SET doc must evaluate to a string");
  EXPECT_EQ(stored(*db, "table/t/a"), R"({"x":1})");
  EXPECT_EQ(stored(*db, "table/t/b"), R"({"x":1})");
  EXPECT_EQ(stored(*db, "table/t/c"), "{}");
  EXPECT_EQ(stored(*db, "table/t/d"), "{}");
}

}  // namespace
}  // namespace nimbrook::sql
