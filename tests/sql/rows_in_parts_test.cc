// Rows judged or rewritten in parts side by side answer exactly as the
// plain walk in order: the same rows kept, the same rows written and the
// same error, the first failing row's.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "open_test_db.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/executor.h"
#include "sql/parser/parser.h"
#include "test_dir.h"
#include "util/worker_pool.h"

namespace nimbrook::sql {
namespace {

constexpr int kRows = 9000;  // four parts of a pool of three threads

std::string pk_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return buf;
}

Expr parse_where(const std::string& where) {
  Result<Statement> parsed = parse_sql("SELECT * FROM t WHERE " + where);
  EXPECT_TRUE(parsed.has_value()) << where;
  return parsed ? *parsed->as<Statement::Select>().filter : Expr::null();
}

// The pks `where` keeps, or the error text.
std::string kept(const std::vector<std::string>& pks, const std::vector<std::string>& docs,
                 const Expr& where, util::WorkerPool* workers) {
  std::pmr::vector<RowView> rows;
  for (std::size_t i = 0; i < pks.size(); ++i) rows.push_back({pks[i], docs[i]});
  if (Status judged = keep_rows_where(rows, where, workers); !judged) {
    return "error " + judged.error().to_string();
  }
  std::string out;
  for (const RowView& row : rows) out.append(row.pk).append(",");
  return out;
}

TEST(RowsInParts, AWhereClauseKeepsTheSameRowsAndFailsOnTheSameRow) {
  std::vector<std::string> pks;
  std::vector<std::string> docs;
  for (int i = 0; i < kRows; ++i) {
    pks.push_back(pk_of(i));
    docs.push_back(i % 97 == 5 ? "not json"
                               : R"({"n":)" + std::to_string(i) + R"(,"city":")" +
                                     (i % 3 == 0 ? "Oslo" : "Lima") + R"("})");
  }
  util::WorkerPool workers("test-where-", 3);
  for (const char* where : {
           "city = 'Oslo'",
           "n % 7 = 1 OR n > 8990",
           "pk LIKE 'k0%' AND n IS NOT NULL",
           "n < 0",
           // The first failing row decides, though later parts fail first.
           "CASE WHEN n = 3000 THEN CAST(1 AS BLOB) WHEN n = 8000 THEN nosuch(1) ELSE true END",
           "CASE WHEN n = 8000 THEN CAST(1 AS BLOB) WHEN n = 3000 THEN nosuch(1) ELSE true END",
           "CASE WHEN n = 8999 THEN nosuch(1) ELSE true END",
           // Not the row's alone: judged in order.
           "random() >= 0",
       }) {
    SCOPED_TRACE(where);
    const Expr expr = parse_where(where);
    const std::string plain = kept(pks, docs, expr, nullptr);
    EXPECT_EQ(kept(pks, docs, expr, &workers), plain);
  }
  EXPECT_EQ(workers.thread_count(), 3u);
}

// Four shards: a pool of three threads.
class RowsInPartsUpdate : public ShardedDbTest<4> {
 protected:
  void SetUp() override {
    ShardedDbTest::SetUp();
    ASSERT_TRUE(execute_sql(*db_, "CREATE TABLE t (pk TEXT PRIMARY KEY)"));
    for (int i = 0; i < kRows; ++i) {
      const std::string doc = R"({"n":)" + std::to_string(i) + "}";
      ASSERT_TRUE(db_->put(key_view("table/t/" + pk_of(i)), engine::Bytes(doc.begin(), doc.end()),
                           0, UINT64_MAX));
    }
  }

  std::string stored(int i) {
    const auto value = db_->get(key_view("table/t/" + pk_of(i))).value();
    return value ? std::string(value->begin(), value->end()) : "absent";
  }
};

TEST_F(RowsInPartsUpdate, RewritesEveryRowAsThePlainLoop) {
  const auto updated = execute_sql(*db_, "UPDATE t SET c = concat(pk, '!'), d = upper(pk)");
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->as<SqlResult::Affected>().message, "updated 9000 row(s)");
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(stored(i), R"({"c":")" + pk_of(i) + R"(!","d":"K)" + pk_of(i).substr(1) +
                             R"(","n":)" + std::to_string(i) + "}");
  }
}

// The rows before the first failing row are written, that row and every
// row after it are not, and its error is the statement's.
TEST_F(RowsInPartsUpdate, FailsOnTheFirstFailingRowWithTheRowsBeforeItWritten) {
  struct Case {
    const char* set;
    int first_failing;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"CASE WHEN pk = 'k05000' THEN 5 WHEN pk = 'k07000' THEN CAST(1 AS BLOB) "
            "ELSE '{\"x\":1}' END",
            5000, "sql execution error: UPDATE SET doc must evaluate to a string"},
           {"CASE WHEN pk = 'k07000' THEN 5 WHEN pk = 'k02500' THEN CAST(1 AS BLOB) "
            "ELSE '{\"x\":2}' END",
            2500, "sql execution error: unsupported CAST target type: BLOB"},
       }) {
    SCOPED_TRACE(c.set);
    const std::vector<std::string> before = [&] {
      std::vector<std::string> docs;
      for (int i = 0; i < kRows; ++i) docs.push_back(stored(i));
      return docs;
    }();
    const auto failed = execute_sql(*db_, std::string("UPDATE t SET doc = ") + c.set);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), c.error);
    const std::string written = c.first_failing == 5000 ? R"({"x":1})" : R"({"x":2})";
    for (int i = 0; i < kRows; ++i) {
      ASSERT_EQ(stored(i), i < c.first_failing ? written : before[i]) << pk_of(i);
    }
  }
}

}  // namespace
}  // namespace nimbrook::sql
