// The SELECT pipeline where storage details are the point: commit
// timestamps and validity intervals chosen by raw puts, documents that are
// not JSON, damaged view records, and statement trees the parser never
// builds. Plain SQL behaviour lives in tests/sql/scripts/select_*.sqltest.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/database.h"
#include "sql/exec/executor.h"
#include "sql/exec/select_pipeline.h"
#include "sql/parser/parser.h"
#include "test_dir.h"

namespace nimbrook::sql {
namespace {

engine::ByteView pipeline_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
engine::Bytes pipeline_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The result in one line per row ("error <text>" for a failure), so that a
// table of cases compares with one EXPECT.
std::string describe_pipeline(const Result<SqlResult>& result) {
  if (!result) return "error " + result.error().to_string();
  const auto* rows = result->get_if<SqlResult::Rows>();
  if (rows == nullptr) return "not rows";
  std::string out;
  for (const std::string& row : rows->rows) out += row + "\n";
  return out;
}

class SelectPipelineTest : public ::testing::Test {
 protected:
  // One shard, so every write, SQL ones included, takes the next timestamp
  // of one clock.
  void SetUp() override {
    Config config;
    config.shard_count = 1;
    auto opened = engine::Database::open(dir_.path("db"), config);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db_ = std::move(*opened);
  }

  std::string sql(std::string_view text) { return describe_pipeline(execute_sql(*db_, text)); }

  // Nested statements run through the dispatcher, in `session`.
  RunStatement run_in(SqlSession& session) {
    return
        [this, &session](Statement stmt) { return execute_stmt(*db_, session, std::move(stmt)); };
  }

  std::uint64_t put(std::string_view key, std::string_view value, std::uint64_t from = 0,
                    std::uint64_t to = UINT64_MAX) {
    auto ts = db_->put(pipeline_view(key), pipeline_bytes(value), from, to, 1);
    EXPECT_TRUE(ts.has_value());
    return ts.value_or(0);
  }

  // Writes filler keys until the next write will carry timestamp `ts`.
  void advance_to(std::uint64_t ts) {
    while (true) {
      const std::uint64_t written = put("filler", "x");
      ASSERT_LT(written, ts) << "clock already past " << ts;
      if (written + 1 == ts) return;
    }
  }

  TestDir dir_;
  std::unique_ptr<engine::Database> db_;
};

struct PipelineCase {
  const char* sql;
  const char* expected;
};

TEST_F(SelectPipelineTest, ReadTimesComeFromAsOfValidAtAndForClauses) {
  ASSERT_EQ(sql("CREATE TABLE t (pk TEXT PRIMARY KEY)"), "not rows");
  advance_to(5);
  ASSERT_EQ(put("table/t/r", R"({"v":"old"})"), 5u);
  advance_to(9);
  ASSERT_EQ(put("table/t/r", R"({"v":"new"})"), 9u);
  put("table/t/w", R"({"v":"window"})", 100, 200);

  const PipelineCase cases[] = {
      {"SELECT v FROM t WHERE pk = 'r'", "{\"v\":\"new\"}\n"},
      {"SELECT v FROM t WHERE pk = 'r' AS OF 7", "{\"v\":\"old\"}\n"},
      {"SELECT v FROM t WHERE v = 'old' AS OF 8", "{\"v\":\"old\"}\n"},
      {"SELECT count(*) FROM t AS OF 7", "1\n"},
      {"SELECT v FROM t WHERE pk = 'r' AS OF 4", ""},
      {"SELECT v FROM t WHERE pk = 'r' FOR SYSTEM_TIME AS OF 9", "{\"v\":\"new\"}\n"},
      // A range reads as of its lower bound.
      {"SELECT v FROM t WHERE pk = 'r' FOR SYSTEM_TIME BETWEEN 3 AND 9", ""},
      {"SELECT v FROM t WHERE pk = 'r' FOR SYSTEM_TIME BETWEEN 6 AND 9", "{\"v\":\"old\"}\n"},
      {"SELECT v FROM t WHERE pk = 'r' FOR SYSTEM_TIME FROM 5 TO 100", "{\"v\":\"old\"}\n"},
      // ALL clears an earlier AS OF; the last clause of a kind wins.
      {"SELECT v FROM t WHERE pk = 'r' AS OF 4 FOR SYSTEM_TIME ALL", "{\"v\":\"new\"}\n"},
      {"SELECT v FROM t WHERE pk = 'r' FOR SYSTEM_TIME ALL AS OF 6", "{\"v\":\"new\"}\n"},
      {"SELECT v FROM t WHERE pk = 'r' FOR SYSTEM_TIME AS OF 9 FOR SYSTEM_TIME AS OF 6",
       "{\"v\":\"old\"}\n"},
      // Application time: the interval [100, 200) is half-open.
      {"SELECT v FROM t WHERE pk = 'w' VALID AT 100", "{\"v\":\"window\"}\n"},
      {"SELECT v FROM t WHERE pk = 'w' VALID AT 199", "{\"v\":\"window\"}\n"},
      {"SELECT v FROM t WHERE pk = 'w' VALID AT 200", ""},
      {"SELECT v FROM t WHERE pk = 'w' VALID AT 99", ""},
      {"SELECT v FROM t WHERE pk = 'w'", "{\"v\":\"window\"}\n"},
      {"SELECT v FROM t WHERE pk = 'w' FOR APPLICATION_TIME AS OF 150", "{\"v\":\"window\"}\n"},
      {"SELECT v FROM t WHERE pk = 'w' FOR APPLICATION_TIME BETWEEN 200 AND 300", ""},
      {"SELECT v FROM t WHERE pk = 'w' FOR APPLICATION_TIME FROM 120 TO 500",
       "{\"v\":\"window\"}\n"},
      {"SELECT v FROM t WHERE pk = 'w' VALID AT 500 FOR APPLICATION_TIME AS OF 150",
       "{\"v\":\"window\"}\n"},
      // Scans take the same times.
      {"SELECT pk, v FROM t VALID AT 250", "{\"pk\":\"r\",\"v\":\"new\"}\n"},
      {"SELECT pk, v FROM t AS OF 7 VALID AT 150", "{\"pk\":\"r\",\"v\":\"old\"}\n"},
  };
  for (const PipelineCase& c : cases) EXPECT_EQ(sql(c.sql), c.expected) << c.sql;
}

TEST_F(SelectPipelineTest, ViewTimesYieldToTheQueryTimes) {
  ASSERT_EQ(sql("CREATE TABLE t (pk TEXT PRIMARY KEY)"), "not rows");
  ASSERT_EQ(put("table/t/j", R"({"v":10})"), 2u);
  advance_to(5);
  ASSERT_EQ(put("table/t/k", R"({"v":1})"), 5u);
  put("table/t/j", R"({"v":11})");
  advance_to(9);
  ASSERT_EQ(put("table/t/k", R"({"v":2})"), 9u);
  ASSERT_EQ(sql("CREATE VIEW v AS SELECT doc FROM t WHERE pk = 'k' AS OF 5"), "not rows");

  const PipelineCase cases[] = {
      {"SELECT v FROM v", "{\"v\":1.0}\n"},
      {"SELECT v FROM v AS OF 9", "{\"v\":2.0}\n"},
      // WHERE pk = 'k' reads the view's row at the view's AS OF 5 unless
      // the query names its own time; a key outside the view shows nothing,
      // at any time.
      {"SELECT v FROM v WHERE pk = 'k'", "{\"v\":1.0}\n"},
      {"SELECT v FROM v WHERE pk = 'k' AS OF 9", "{\"v\":2.0}\n"},
      {"SELECT v FROM v WHERE pk = 'k' AS OF 1", ""},
      {"SELECT v FROM v WHERE pk = 'j'", ""},
      {"SELECT v FROM v WHERE pk = 'j' AS OF 9", ""},
  };
  for (const PipelineCase& c : cases) EXPECT_EQ(sql(c.sql), c.expected) << c.sql;
}

TEST_F(SelectPipelineTest, StoredBytesThatAreNotJsonComeBackUnchangedOrReplaced) {
  ASSERT_EQ(sql("CREATE TABLE t (pk TEXT PRIMARY KEY)"), "not rows");
  put("table/t/a", "plain \xff text");
  put("table/t/b", R"({"x":1})");

  EXPECT_EQ(sql("SELECT doc FROM t"), "plain \xff text\n{\"x\":1}\n");
  EXPECT_EQ(sql("SELECT pk, doc FROM t WHERE pk = 'a'"),
            "{\"doc\":\"plain \xEF\xBF\xBD text\",\"pk\":\"a\"}\n");
  EXPECT_EQ(sql("SELECT * FROM t WHERE pk = 'a'"),
            "{\"doc\":\"plain \xEF\xBF\xBD text\",\"pk\":\"a\"}\n");
  // A field of a non-JSON document is NULL; the doc column is its text.
  EXPECT_EQ(
      sql("SELECT x, doc FROM t"),
      "{\"doc\":\"plain \xEF\xBF\xBD text\",\"x\":null}\n{\"doc\":\"{\\\"x\\\":1}\",\"x\":1.0}\n");
}

TEST_F(SelectPipelineTest, WherePkLiteralReadsOneKeyInsteadOfScanning) {
  ASSERT_EQ(sql("CREATE TABLE t (pk TEXT PRIMARY KEY)"), "not rows");
  put("table/t/a", R"({"x":1})");
  // A row whose key is not UTF-8 makes every scan of the table fail, so
  // only a single-key read can answer.
  put("table/t/\xff", R"({"x":2})");
  EXPECT_EQ(sql("SELECT x FROM t"), "error sql execution error: row key contains non-utf8 pk");
  EXPECT_EQ(sql("SELECT x FROM t WHERE pk = 'a'"), "{\"x\":1.0}\n");
  EXPECT_EQ(sql("SELECT x FROM t WHERE 'a' = pk"), "{\"x\":1.0}\n");
  EXPECT_EQ(sql("SELECT x FROM t WHERE pk = 'a' AND x = 1"),
            "error sql execution error: row key contains non-utf8 pk");
  ASSERT_EQ(sql("CREATE VIEW v AS SELECT doc FROM t WHERE pk = 'a'"), "not rows");
  EXPECT_EQ(sql("SELECT x FROM v WHERE x = 1"), "{\"x\":1.0}\n");
}

TEST_F(SelectPipelineTest, DamagedViewRecordsFailWithTheirOwnErrors) {
  ASSERT_EQ(sql("CREATE TABLE t (pk TEXT PRIMARY KEY)"), "not rows");
  put("table/t/k", R"({"x":1})");
  auto view_record = [](std::string_view query) {
    return R"({"name":"v","query":")" + std::string(query) + R"(","depends_on":["t"]})";
  };
  const struct {
    std::string record;
    std::string expected;
  } cases[] = {
      {view_record("SELECT doc FROM t WHERE pk = 'k'"), "{\"x\":1.0}\n"},
      {view_record("SELECT doc FROM (SELECT doc FROM t) s"),
       "error sql execution error: view v has unsupported query shape"},
      {view_record("DELETE FROM t WHERE pk = 'k'"),
       "error sql execution error: view v has unsupported query shape"},
      {view_record("SELEC doc FROM t"), "error sql parse error: unsupported SQL statement"},
      {"{\"name\":\"v\"}", "error json error: missing field `query`"},
      {"not json", "error json error: parse error at line 1, column 2: syntax error while parsing "
                   "value - invalid literal; last read: 'no'"},
  };
  for (const auto& c : cases) {
    put("__meta/view/v", c.record);
    EXPECT_EQ(sql("SELECT x FROM v"), c.expected) << c.record;
  }
  // A tombstoned view record is no view.
  put("__meta/view/v", "");
  EXPECT_EQ(sql("SELECT x FROM v"), "error sql execution error: table or view v does not exist");
}

// The parser only builds CTEs and subqueries from SELECTs; a tree built by
// hand shows that a nested statement runs, writes included, before its
// result shape is checked.
TEST_F(SelectPipelineTest, NestedStatementsThatGiveNoRowsFailAfterRunning) {
  auto select = [](std::string_view text) {
    auto stmt = parse_sql(text);
    EXPECT_TRUE(stmt.has_value());
    return stmt->as<Statement::Select>();
  };
  Statement::Select with_cte = select("SELECT * FROM made");
  with_cte.ctes.push_back(CteClause{
      "c", Statement(Statement::CreateTable{"made", {ColumnDef{"pk", SqlType::Text, true}}})});
  SqlSession session;
  EXPECT_EQ(describe_pipeline(execute_select(*db_, session, with_cte, run_in(session))),
            "error sql execution error: CTE must be a SELECT statement");
  EXPECT_EQ(sql("SHOW TABLES"), "made\n");

  Statement::Select with_subquery = select("SELECT * FROM made");
  with_subquery.from = TableRef::Subquery{
      Statement(Statement::CreateTable{"other", {ColumnDef{"pk", SqlType::Text, true}}}), "s"};
  EXPECT_EQ(describe_pipeline(execute_select(*db_, session, with_subquery, run_in(session))),
            "error sql execution error: subquery in FROM must be a SELECT");
  EXPECT_EQ(sql("SHOW TABLES"), "made\nother\n");
}

TEST(ReadTimes, EachForClauseOverridesWhatCameBefore) {
  const struct {
    const char* sql;
    std::optional<std::uint64_t> as_of, valid_at;
  } cases[] = {
      {"SELECT * FROM t", std::nullopt, std::nullopt},
      {"SELECT * FROM t AS OF 3 VALID AT 4", 3, 4},
      {"SELECT * FROM t FOR SYSTEM_TIME FROM 7 TO 2", 7, std::nullopt},
      {"SELECT * FROM t AS OF 3 FOR SYSTEM_TIME ALL", std::nullopt, std::nullopt},
      {"SELECT * FROM t FOR SYSTEM_TIME ALL FOR SYSTEM_TIME BETWEEN 8 AND 9", 8, std::nullopt},
      {"SELECT * FROM t VALID AT 1 FOR APPLICATION_TIME BETWEEN 5 AND 6", std::nullopt, 5},
      {"SELECT * FROM t FOR APPLICATION_TIME FROM 6 TO 1 FOR APPLICATION_TIME AS OF 2",
       std::nullopt, 2},
  };
  for (const auto& c : cases) {
    auto stmt = parse_sql(c.sql);
    ASSERT_TRUE(stmt.has_value()) << c.sql;
    const ReadTimes times = resolve_read_times(stmt->as<Statement::Select>());
    EXPECT_EQ(times.as_of, c.as_of) << c.sql;
    EXPECT_EQ(times.valid_at, c.valid_at) << c.sql;
  }
}

}  // namespace
}  // namespace nimbrook::sql
