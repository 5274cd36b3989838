// JOIN statements against small join bounds: what a join keeps (its rows
// and its result rows) is bounded, while counts and groups stream through
// without keeping any row.
#include "sql/exec/join_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "open_test_db.h"
#include "sql/exec/executor.h"
#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

class JoinSelectTest : public TwoShardDbTest {
 protected:
  void SetUp() override {
    TwoShardDbTest::SetUp();
    if (HasFatalFailure()) return;
    std::string setup = "CREATE TABLE a (pk TEXT PRIMARY KEY); CREATE TABLE b (pk TEXT PRIMARY KEY)";
    for (int i = 0; i < 30; ++i) {
      const std::string n = std::to_string(i);
      setup += "; INSERT INTO a (pk, doc) VALUES ('a" + n + "', '{\"n\":" + n +
               ",\"text\":\"a somewhat longer document body\"}')";
      setup += "; INSERT INTO b (pk, doc) VALUES ('b" + n + "', '{\"m\":" + std::to_string(i % 3) + "}')";
    }
    ASSERT_TRUE(execute_sql(*db_, setup).has_value());
  }

  // The statement's rows (joined by line feeds), or its error.
  std::string run(const std::string& sql, JoinLimits limits) {
    auto parsed = parse_sql(sql);
    EXPECT_TRUE(parsed.has_value()) << sql;
    if (!parsed) return "unparsed";
    const auto& select = parsed->as<Statement::Select>();
    const std::string table = select.from.get_if<TableRef::Named>()->name;
    SqlSession session;
    auto result = execute_join_select(*db_, session, table, select, ReadTimes{}, limits);
    if (!result) return result.error().to_string();
    std::string out;
    for (const std::string& row : result->as<SqlResult::Rows>().rows) {
      out += (out.empty() ? "" : "\n") + row;
    }
    return out;
  }
};

const JoinLimits kTiny{10, 1024};

std::string row_limit_error(std::size_t n) {
  return "sql execution error: JOIN would produce more than " + std::to_string(n) +
         " rows; add a join condition or a WHERE restriction";
}
std::string byte_limit_error(std::size_t n) {
  return "sql execution error: JOIN would materialise more than " + std::to_string(n) +
         " bytes; add a join condition or a WHERE restriction";
}

TEST_F(JoinSelectTest, CountsAndGroupsStreamWithoutKeepingRows) {
  // 900 pairs, far past what the tiny bounds let a join keep.
  EXPECT_EQ(run("SELECT count(*) FROM a CROSS JOIN b", kTiny), "900");
  EXPECT_EQ(run("SELECT count(*) FROM a CROSS JOIN b WHERE doc.right_doc.m = 1", kTiny), "300");
  EXPECT_EQ(run("SELECT count(*) FROM a JOIN b ON a.n < 15", kTiny), "450");
  EXPECT_EQ(run("SELECT count(*) FROM a LEFT JOIN b ON b.m = 7", kTiny), "30");
  EXPECT_EQ(run("SELECT b.m, count(*) AS c FROM a CROSS JOIN b GROUP BY b.m", kTiny),
            "{\"b.m\":0.0,\"c\":300.0}\n{\"b.m\":1.0,\"c\":300.0}\n{\"b.m\":2.0,\"c\":300.0}");
  EXPECT_EQ(run("SELECT max(a.n) AS top FROM a CROSS JOIN b", kTiny), "{\"top\":29.0}");
}

TEST_F(JoinSelectTest, KeptRowsAreBoundedInNumberAndBytes) {
  // A join known to keep every pair fails before pairing.
  EXPECT_EQ(run("SELECT pk FROM a CROSS JOIN b", kTiny), row_limit_error(10));
  EXPECT_EQ(run("SELECT pk FROM a CROSS JOIN b", JoinLimits{1000, 1024}), byte_limit_error(1024));
  // Otherwise the bounds apply to the rows WHERE and ON keep.
  EXPECT_EQ(run("SELECT pk FROM a CROSS JOIN b WHERE pk = 'a1_b2' OR pk = 'a2_b1'", kTiny),
            "{\"pk\":\"a1_b2\"}\n{\"pk\":\"a2_b1\"}");
  EXPECT_EQ(run("SELECT pk FROM a JOIN b ON a.n < 1", JoinLimits{30, 1 << 20}).size(),
            std::string("{\"pk\":\"a0\"}\n").size() * 30 - 1);
  EXPECT_EQ(run("SELECT pk FROM a JOIN b ON a.n < 2", JoinLimits{30, 1 << 20}), row_limit_error(30));
}

TEST_F(JoinSelectTest, ResultRowsCountAgainstTheBytes) {
  // The same 20 joined rows: projected to their pks they fit, with both
  // documents they do not.
  const JoinLimits limits{100, 3000};
  const std::string join = " FROM a CROSS JOIN b WHERE a.n < 2 AND b.m = 0";
  const std::string pks = run("SELECT pk" + join, limits);
  EXPECT_EQ(std::count(pks.begin(), pks.end(), '\n'), 19) << pks;
  EXPECT_EQ(run("SELECT *" + join, limits), byte_limit_error(3000));
  EXPECT_EQ(run("SELECT count(*)" + join, limits), "20");
}

}  // namespace
}  // namespace nimbrook::sql
