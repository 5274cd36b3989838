// Statements holding a run of one operator far longer than the nesting
// limit, in every place an expression stands in grouped, windowed, joined,
// set-operation, gap-filling, EXPLAIN, AI read-out and CREATE TABLE AS
// statements. They run on a small stack, where anything that recurses once
// per link of the run crashes, and must give the same rows as short ones.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "engine/database.h"
#include "open_test_db.h"
#include "small_stack.h"
#include "sql/exec/executor.h"
#include "test_dir.h"

namespace nimbrook::sql {
namespace {

constexpr int kLinks = 10000;

std::string repeat_chain(std::string_view piece, int n) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// `first` followed by kLinks copies of `link`.
std::string run_of(std::string_view first, std::string_view link) {
  return std::string(first) + repeat_chain(link, kLinks);
}

// The result as lines: the rows, the report text (EXPLAIN ANALYZE's time
// and read count masked as T and R), the affected message, or the error.
std::string describe_chain(const Result<SqlResult>& result) {
  if (!result) return "error " + result.error().to_string();
  if (const auto* affected = result->get_if<SqlResult::Affected>()) {
    return "affected " + std::to_string(affected->rows_affected) + " " + affected->message;
  }
  if (const auto* rows = result->get_if<SqlResult::Rows>()) {
    std::string out = "rows";
    for (const std::string& row : rows->rows) out += "\n" + row;
    return out;
  }
  static const std::regex time("execution_time_us=[0-9]+ ");
  static const std::regex reads("reads=[0-9]+ ");
  const std::string text = result->as<SqlResult::Report>().text;
  return std::regex_replace(std::regex_replace(text, time, "execution_time_us=T "), reads, "reads=R ");
}

class LongChainStatements : public TwoShardDbTest {
 protected:
  void SetUp() override {
    TwoShardDbTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* sql : {
             "CREATE TABLE t (pk TEXT PRIMARY KEY);"
             "INSERT INTO t (pk, doc) VALUES ('r1', '{\"g\":\"x\",\"a\":1,\"ts\":100}');"
             "INSERT INTO t (pk, doc) VALUES ('r2', '{\"g\":\"x\",\"a\":2,\"ts\":7300}');"
             "INSERT INTO t (pk, doc) VALUES ('r3', '{\"g\":\"y\",\"a\":4,\"ts\":7250}')",
             "CREATE TABLE a (pk TEXT PRIMARY KEY);"
             "INSERT INTO a (pk, doc) VALUES ('1', '{\"x\":1}');"
             "INSERT INTO a (pk, doc) VALUES ('2', '{\"x\":2}');"
             "INSERT INTO a (pk, doc) VALUES ('3', '{\"x\":3}')",
             "CREATE TABLE b (pk TEXT PRIMARY KEY);"
             "INSERT INTO b (pk, doc) VALUES ('2', '{\"y\":20}');"
             "INSERT INTO b (pk, doc) VALUES ('3', '{\"y\":30}');"
             "INSERT INTO b (pk, doc) VALUES ('4', '{\"y\":40}')",
         }) {
      const Result<SqlResult> done = execute_sql(*db_, sql);
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
    }
    put("__ai/correlation/c1/00000000000000000001/6b31",
        R"({"cluster_id":"c1","insight_id":"6b31/1","source_key_hex":"6b31","source_commit_ts":1,)"
        R"("risk_score":0.4,"tags":["security"],"summary":"a","generated_at_ms":0})");
    put("__ai/correlation/c2/00000000000000000002/6b32",
        R"({"cluster_id":"c2","insight_id":"6b32/2","source_key_hex":"6b32","source_commit_ts":2,)"
        R"("risk_score":0.9,"tags":["other"],"summary":"b","generated_at_ms":0})");
  }

  void put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->put(key_view(key), engine::Bytes(value.begin(), value.end()), 0, UINT64_MAX));
  }

};

TEST_F(LongChainStatements, RunOnASmallStackAndGiveTheRowsOfShortOnes) {
  struct Case {
    std::string sql;
    std::string want;
  };
  const std::string csv = dir_.path("c.csv");
  const Case cases[] = {
      // Grouped select items: aggregates inside the run.
      {"SELECT g, " + run_of("sum(a)", " + sum(a)") + " AS s FROM t GROUP BY g",
       "rows\n{\"g\":\"x\",\"s\":30003.0}\n{\"g\":\"y\",\"s\":40004.0}"},
      {"SELECT g, " + run_of("a", " - a") + " AS d, count(*) AS n FROM t GROUP BY g",
       "rows\n{\"d\":-9999.0,\"g\":\"x\",\"n\":2.0}\n{\"d\":-39996.0,\"g\":\"y\",\"n\":1.0}"},
      // Every operand of a run over a group is evaluated, left to right:
      // the first failing one is reported.
      {"SELECT " + run_of("count(*) > 0", " OR count(*) > 0") +
           " OR FIRST(a) = 1 OR LAST(a) = 1 AS f FROM t GROUP BY g",
       "error sql execution error: FIRST() requires 2 arguments: FIRST(value, timestamp)"},
      // HAVING.
      {"SELECT g, count(*) AS n FROM t GROUP BY g HAVING " +
           run_of("count(*) = 0", " OR count(*) = 0") + " OR count(*) = 1",
       "rows\n{\"g\":\"y\",\"n\":1.0}"},
      {"SELECT g FROM t GROUP BY g HAVING " + run_of("max(a) > 0", " AND max(a) > 0") +
           " AND max(a) < 3",
       "rows\n{\"g\":\"x\"}"},
      // GROUP BY keys; ORDER BY of grouped and of plain queries.
      {"SELECT count(*) AS n FROM t GROUP BY " + run_of("g = 'q'", " OR g = 'q'") +
           " OR g = 'y' ORDER BY n",
       "rows\n{\"n\":1.0}\n{\"n\":2.0}"},
      {"SELECT g, sum(a) AS s FROM t GROUP BY g ORDER BY " + run_of("0 - s", " - 0"),
       "rows\n{\"g\":\"y\",\"s\":4.0}\n{\"g\":\"x\",\"s\":3.0}"},
      {"SELECT pk FROM t ORDER BY " + run_of("0 - a", " - 0"),
       "rows\n{\"pk\":\"r3\"}\n{\"pk\":\"r2\"}\n{\"pk\":\"r1\"}"},
      // Window PARTITION BY and ORDER BY.
      {"SELECT pk, row_number() OVER (PARTITION BY " + run_of("g = 'q'", " OR g = 'q'") +
           " OR g = 'x' ORDER BY " + run_of("0 - a", " - 0") + ") AS rn FROM t",
       "rows\n{\"pk\":\"r1\",\"rn\":2.0}\n{\"pk\":\"r2\",\"rn\":1.0}\n{\"pk\":\"r3\",\"rn\":1.0}"},
      // A window call's argument.
      {"SELECT pk, LAG(" + run_of("a", " + a") + ") OVER (ORDER BY a) AS p FROM t",
       "rows\n{\"p\":null,\"pk\":\"r1\"}\n{\"p\":10001.0,\"pk\":\"r2\"}\n"
       "{\"p\":20002.0,\"pk\":\"r3\"}"},
      // Joins: ON, WHERE and select items over joined rows, qualified names.
      {"SELECT pk, a.x, b.y FROM a JOIN b ON " + run_of("b.pk = a.pk", " AND a.x > 0") +
           " AND a.x < 3",
       "rows\n{\"a.x\":2.0,\"b.y\":20.0,\"pk\":\"2\"}"},
      {"SELECT pk FROM a LEFT JOIN b ON a.pk = b.pk WHERE " + run_of("a.x = 0", " OR a.x = 0") +
           " OR b.y = 30 OR A.x = 1",
       "rows\n{\"pk\":\"1\"}\n{\"pk\":\"3\"}"},
      {"SELECT pk, " + run_of("a.x", " + b.y") + " AS s FROM a JOIN b ON a.pk = b.pk",
       "rows\n{\"pk\":\"2\",\"s\":200002.0}\n{\"pk\":\"3\",\"s\":300003.0}"},
      {"SELECT " + run_of("count(*)", " + count(*)") + " AS n FROM a JOIN b ON a.pk = b.pk",
       "rows\n{\"n\":20002.0}"},
      // Set-operation operands.
      {"SELECT pk FROM t WHERE " + run_of("a = 0", " OR a = 0") + " OR a = 4 UNION SELECT pk FROM t WHERE " +
           run_of("a = 0", " OR a = 0") + " OR a = 1",
       "rows\n{\"pk\":\"r3\"}\n{\"pk\":\"r1\"}"},
      // Gap filling.
      {"SELECT TIME_BUCKET_GAPFILL('1h', ts) AS bucket, LOCF(" + run_of("sum(a)", " + sum(a)") +
           ") AS s FROM t WHERE " + run_of("ts > 0", " AND ts > 0") +
           " GROUP BY TIME_BUCKET_GAPFILL('1h', ts)",
       "rows\n{\"bucket\":0.0,\"s\":10001.0}\n{\"bucket\":3600,\"s\":10001.0}\n"
       "{\"bucket\":7200.0,\"s\":60006.0}"},
      // EXPLAIN and EXPLAIN ANALYZE.
      {"EXPLAIN SELECT g, count(*) AS n FROM t WHERE " + run_of("a = 0", " OR a = 0") +
           " GROUP BY g HAVING " + run_of("count(*) = 0", " OR count(*) = 0"),
       "Query Plan:\n"
       "  Project cols=2\n"
       "    Aggregate groups=1 aggs=1\n"
       "      Filter sel=1.00 pred=[" + repeat_chain("BinOp { left: ", 5) + "BinOp { le]\n"
       "        FullScan table=t est_rows=1000 cost=1000.0\n"
       "Estimated cost: 1100.0"},
      {"EXPLAIN SELECT pk FROM a JOIN b ON " + run_of("a.pk = b.pk", " AND a.x > 0") +
           " WHERE " + run_of("a.x = 0", " OR a.x = 0"),
       "Query Plan:\n"
       "  Project cols=1\n"
       "    NestedLoopJoin type=Inner cost=500000.0\n"
       "      Filter sel=1.00 pred=[" + repeat_chain("BinOp { left: ", 5) + "BinOp { le]\n"
       "        FullScan table=a est_rows=1000 cost=1000.0\n"
       "      FullScan table=b est_rows=1000 cost=1000.0\n"
       "Estimated cost: 500000.0"},
      {"WITH c AS (SELECT pk, g FROM t WHERE " + run_of("a = 0", " OR a = 0") +
           " OR a = 1 OR a = 2) SELECT g, count(*) AS n FROM c GROUP BY g",
       "rows\n{\"g\":\"x\",\"n\":2.0}"},
      {"EXPLAIN ANALYZE SELECT g, count(*) AS n FROM t GROUP BY g HAVING " +
           run_of("count(*) = 0", " OR count(*) = 0") + " OR count(*) = 1",
       "execution_time_us=T rows_returned=1\n"
       "operations: reads=R writes=0 bloom_negatives=0\n"
       "plan_cost=1100.0"},
      {"EXPLAIN ANALYZE SELECT pk, " + run_of("a.x", " + b.y") +
           " AS s FROM a JOIN b ON a.pk = b.pk",
       "execution_time_us=T rows_returned=2\n"
       "operations: reads=R writes=0 bloom_negatives=0\n"
       "plan_cost=2500.0"},
      // The AI read-out that takes a WHERE.
      // The leftmost cluster id of the AND run counts, nested ones included.
      {"SELECT * FROM ai_cluster_summary WHERE " + run_of("x = 1", " AND x = 1") +
           " AND (x = 2 AND cluster_id = 'c1') AND cluster_id = 'c2'",
       "rows\n"
       R"({"all_tags":["security"],"avg_risk_score":0.4,"cluster_id":"c1","event_count":1,)"
       R"("max_risk_score":0.4,"type":"summary"})" "\n"
       R"({"insight_id":"6b31/1","risk_score":0.4,"source_key":"6b31","summary":"a",)"
       R"("tags":["security"],"type":"event"})"},
      // CREATE TABLE AS, its table copied out and read back through a
      // table function.
      {"CREATE TABLE picked AS SELECT pk, a FROM t WHERE " + run_of("a = 0", " OR a = 0") +
           " OR a = 2 OR a = 4; SELECT pk, a FROM picked",
       "rows\n{\"a\":2.0,\"pk\":\"r2\"}\n{\"a\":4.0,\"pk\":\"r3\"}"},
      {"COPY picked TO '" + csv + "'; SELECT a FROM read_csv('" + csv + "') WHERE " +
           run_of("a = 0", " OR a = 0") + " OR a = 4",
       "rows\n{\"a\":4.0}"},
  };
  run_on_small_stack([&] {
    for (const Case& c : cases) {
      EXPECT_EQ(describe_chain(execute_sql(*db_, c.sql)), c.want) << c.sql.substr(0, 120);
    }
  });
}

}  // namespace
}  // namespace nimbrook::sql
