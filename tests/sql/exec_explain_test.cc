// EXPLAIN over table files (the plan texts over memtables are in
// scripts/explain.sqltest) and EXPLAIN ANALYZE, whose timings are matched
// by pattern.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/database.h"
#include "sql/exec/executor.h"
#include "sql/exec/session.h"
#include "sql/parser/parser.h"
#include "open_test_db.h"
#include "test_dir.h"

namespace nimbrook::sql {
namespace {

std::string text_of(const Result<SqlResult>& result) {
  if (!result) return "error " + result.error().to_string();
  if (const auto* report = result->get_if<SqlResult::Report>()) return report->text;
  return "not a report";
}

std::string explain_run(engine::Database& db, std::string_view sql) { return text_of(execute_sql(db, sql)); }

// One shard whose table t has rows k00..kNN flushed to one table file of
// several blocks, and row late in the memtable after it.
class ExplainOverTableFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.shard_count = 1;
    config.memtable_max_bytes = 1024;
    config.sstable_block_bytes = 512;
    db_ = open_test_db(dir_.path("db"), config);
    ASSERT_TRUE(execute_sql(*db_, "CREATE TABLE t (pk TEXT PRIMARY KEY)"));
    const std::string doc = "'{\"filler\":\"" + std::string(100, 'x') + "\"}'";
    for (int i = 0; db_->stats()->flushes == 0; ++i) {
      ASSERT_LT(i, 100) << "no flush";
      const std::string pk = (i < 10 ? "k0" : "k") + std::to_string(i);
      ASSERT_TRUE(execute_sql(*db_, "INSERT INTO t (pk, doc) VALUES ('" + pk + "', " + doc + ")"));
      last_flushed_ = pk;
    }
    ASSERT_TRUE(execute_sql(*db_, "INSERT INTO t (pk, doc) VALUES ('late', '{}')"));
    ASSERT_EQ(db_->stats()->flushes, 1u);
  }

  TestDir dir_;
  std::unique_ptr<engine::Database> db_;
  std::string last_flushed_;
};

TEST_F(ExplainOverTableFiles, StorageLineShowsTheTableFilesBloomAnswerAndBlock) {
  struct Case {
    std::string pk;
    std::string storage;
  };
  // The catalog record, k00..k06 and late took timestamps 1 to 9.
  ASSERT_EQ(last_flushed_, "k06");
  const Case cases[] = {
      // The catalog record sorts before every row, so k00 is in block 0;
      // k06 is in the file's last block.
      {"k00", "Storage: shard_id=0 bloom_hit=Some(true) sstable_block=Some(0) commit_ts_used=9"},
      {"k06", "Storage: shard_id=0 bloom_hit=Some(true) sstable_block=Some(2) commit_ts_used=9"},
      // Found in the memtable; the table file is still probed and says no.
      {"late", "Storage: shard_id=0 bloom_hit=Some(false) sstable_block=None commit_ts_used=9"},
      {"missing", "Storage: shard_id=0 bloom_hit=Some(false) sstable_block=None commit_ts_used=9"},
  };
  for (const Case& c : cases) {
    const std::string text = explain_run(*db_, "EXPLAIN SELECT doc FROM t WHERE pk = '" + c.pk + "'");
    EXPECT_EQ(text, "Query Plan:\n  Project cols=1\n    PointLookup table=t pk=" + c.pk +
                        " cost=1.0\nEstimated cost: 1.0\n" + c.storage)
        << c.pk;
  }
}

TEST_F(ExplainOverTableFiles, AnalyzedExplainCountsTheReadsAndBloomNegativesOfItsPointRead) {
  // Resolving the table is one read, the point read another; a key the
  // table file's bloom filter rejects is one bloom negative.
  struct Case {
    std::string pk;
    std::string operations;
  };
  const Case cases[] = {
      {"k00", "operations: reads=2 writes=0 bloom_negatives=0"},
      {"missing", "operations: reads=2 writes=0 bloom_negatives=1"},
  };
  for (const Case& c : cases) {
    const std::string explain = "EXPLAIN SELECT doc FROM t WHERE pk = '" + c.pk + "'";
    const std::string inner = explain_run(*db_, explain);
    const std::string text = explain_run(*db_, "EXPLAIN ANALYZE " + explain);
    const std::string prefix = "execution_time_us=";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    const std::size_t digits = text.find(' ');
    EXPECT_TRUE(std::regex_match(text.substr(prefix.size(), digits - prefix.size()),
                                 std::regex("[0-9]+")))
        << text;
    EXPECT_EQ(text.substr(digits), " rows_returned=0 explain=" + inner + "\n" + c.operations);
  }
}

// EXPLAIN ANALYZE over a two-shard database with rows a and b.
class ExplainAnalyze : public ::testing::Test {
 protected:
  void open(bool group_commit) {
    Config config;
    config.shard_count = 2;
    config.group_commit_enabled = group_commit;
    db_ = open_test_db(dir_.path(group_commit ? "fast" : "slow"), config);
    ASSERT_TRUE(execute_sql(*db_,
                            "CREATE TABLE t (pk TEXT PRIMARY KEY);"
                            "INSERT INTO t (pk, doc) VALUES ('a', '{\"x\":1}');"
                            "INSERT INTO t (pk, doc) VALUES ('b', '{\"x\":2}')"));
  }

  TestDir dir_;
  std::unique_ptr<engine::Database> db_;
};

// The report with its first number replaced by T, checked to be digits.
std::string with_time_masked(const std::string& text) {
  static const std::regex time("^execution_time_us=[0-9]+ ");
  if (!std::regex_search(text, time)) return "unmasked: " + text;
  return std::regex_replace(text, time, "execution_time_us=T ",
                            std::regex_constants::format_first_only);
}

// The read count replaced by R, for statements whose reads are another
// component's business.
std::string with_reads_masked(const std::string& text) {
  return std::regex_replace(text, std::regex("reads=[0-9]+ "), "reads=R ");
}

TEST_F(ExplainAnalyze, ReportShowsRowsOperationsAndPlanCostByStatementKind) {
  open(true);
  struct Case {
    std::string statement;
    std::string report;  // the time masked as T; reads=R where the count is the callee's
  };
  const Case cases[] = {
      {"SELECT doc FROM t",
       "execution_time_us=T rows_returned=2\n"
       "operations: reads=R writes=0 bloom_negatives=0\n"
       "plan_cost=1000.0"},
      {"SELECT doc FROM t WHERE pk = 'a'",
       "execution_time_us=T rows_returned=1\n"
       "operations: reads=R writes=0 bloom_negatives=0\n"
       "plan_cost=1.0"},
      {"SELECT count(*) FROM t ORDER BY x",
       "execution_time_us=T rows_returned=1\n"
       "operations: reads=R writes=0 bloom_negatives=0\n"
       "plan_cost=21031.6"},
      // Writes taken by the caller-thread path are not counted as writes.
      {"INSERT INTO t (pk, doc) VALUES ('c', '{}')",
       "execution_time_us=T rows_returned=1 message=inserted 1 row\n"
       "operations: reads=R writes=0 bloom_negatives=0"},
      {"CREATE TABLE u (pk TEXT PRIMARY KEY)",
       "execution_time_us=T rows_returned=1 message=created table u\n"
       "operations: reads=R writes=0 bloom_negatives=0"},
      {"SHOW TABLES",
       "execution_time_us=T rows_returned=2\n"
       "operations: reads=R writes=0 bloom_negatives=0"},
      {"EXPLAIN SHOW TABLES",
       "execution_time_us=T rows_returned=0 explain=No plan available for: ShowTables\n"
       "operations: reads=0 writes=0 bloom_negatives=0"},
  };
  for (const Case& c : cases) {
    std::string report = with_time_masked(explain_run(*db_, "EXPLAIN ANALYZE " + c.statement));
    if (c.report.find("reads=R") != std::string::npos) report = with_reads_masked(report);
    EXPECT_EQ(report, c.report) << c.statement;
  }
}

TEST_F(ExplainAnalyze, WritesTakenByShardThreadsAreCounted) {
  open(false);
  EXPECT_EQ(with_reads_masked(with_time_masked(
                explain_run(*db_, "EXPLAIN ANALYZE INSERT INTO t (pk, doc) VALUES ('c', '{}')"))),
            "execution_time_us=T rows_returned=1 message=inserted 1 row\n"
            "operations: reads=R writes=1 bloom_negatives=0");
}

TEST_F(ExplainAnalyze, TheStatementReallyRunsAndItsErrorIsTheResult) {
  open(true);
  explain_run(*db_, "EXPLAIN ANALYZE INSERT INTO t (pk, doc) VALUES ('c', '{\"y\":3}')");
  auto stored = db_->get(key_view("table/t/c"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(std::string((*stored)->begin(), (*stored)->end()), "{\"y\":3}");

  EXPECT_EQ(explain_run(*db_, "EXPLAIN ANALYZE SELECT doc FROM nosuch"),
            "error sql execution error: table or view nosuch does not exist");
  EXPECT_EQ(explain_run(*db_, "EXPLAIN ANALYZE INSERT INTO t (pk, doc) VALUES ('d', '{')").substr(0, 16),
            "error json error");
}

TEST_F(ExplainAnalyze, InsideATransactionTheStatementIsStagedLikeAnyOther) {
  open(true);
  SqlSession session;
  const auto step = [&](std::string_view sql) {
    return text_of(execute_stmt(*db_, session, parse_sql(sql).value()));
  };
  ASSERT_EQ(step("BEGIN"), "not a report");
  EXPECT_EQ(with_reads_masked(with_time_masked(
                step("EXPLAIN ANALYZE INSERT INTO t (pk, doc) VALUES ('c', '{}')"))),
            "execution_time_us=T rows_returned=1 message=inserted 1 row\n"
            "operations: reads=R writes=0 bloom_negatives=0");
  ASSERT_EQ(session.staged.size(), 1u);
  EXPECT_EQ(session.staged.front().key, "table/t/c");
  auto stored = db_->get(key_view("table/t/c"));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
}

}  // namespace
}  // namespace nimbrook::sql
