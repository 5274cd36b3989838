// The check a generated statement passes before it runs: no file access and
// no question, however deeply nested.
#include <gtest/gtest.h>

#include <string>

#include "ai/generated_sql_guard.h"

namespace nimbrook::ai {
namespace {

// Each case goes through check_generated_sql. Allowed text must pass, and refused text must fail
// with an llm error naming what was found. Table-function names keep the case they were written
// in, as in READ_JSON and Read_Csv.
TEST(GeneratedSqlGuard, GeneratedSqlCheckLooksIntoEveryNestedStatement) {
  struct Case {
    std::string sql;
    // When refused, this is the suffix after "generated SQL not allowed: " in the error.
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
  // Nesting inside WITH, subqueries, UNION, CREATE TABLE AS and repeated EXPLAIN ANALYZE must
  // still be found.
  for (const Case& c : cases) {
    const Status status = check_generated_sql(c.sql);
    if (c.refused.empty()) {
      EXPECT_TRUE(status) << c.sql << ": " << status.error().to_string();
    } else {
      // Compares the whole status, so both the error kind and the exact message count.
      EXPECT_EQ(status, fail(NimbrookError::llm("generated SQL not allowed: " + c.refused)))
          << c.sql << ": " << (status ? "allowed" : status.error().to_string());
    }
  }
  // Text that does not parse keeps the parser's error.
  const Status bad = check_generated_sql("Sure!");
  // Plain prose fails to parse, and the result keeps the SqlParse kind rather than the llm
  // refusal.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::SqlParse);
}

}  // namespace
}  // namespace nimbrook::ai
