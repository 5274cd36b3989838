// Rows judged or rewritten in parts side by side answer exactly as the
// plain walk in order: the same rows kept, the same rows written and the
// same error, the first failing row's.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "open_test_db.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/executor.h"
#include "sql/exec/join_select.h"
#include "sql/exec/join_strategies.h"
#include "sql/exec/joined_row.h"
#include "sql/exec/order_keys.h"
#include "sql/exec/select_projection.h"
#include "sql/exec/window_select.h"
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

// Rows for the window and sort tests: five cities, scores with many ties
// (so stable order shows), an `s` of numbers and texts mixed, and a few
// rows that are not JSON.
struct Fixture {
  std::vector<std::string> pks;
  std::vector<std::string> docs;
  std::pmr::vector<RowView> rows() const {
    std::pmr::vector<RowView> out;
    for (std::size_t i = 0; i < pks.size(); ++i) out.push_back({pks[i], docs[i]});
    return out;
  }
};

Fixture mixed_rows() {
  static const char* const kCities[] = {"Oslo", "Lima", "Kyoto", "Quito", "Perth"};
  Fixture f;
  for (int i = 0; i < kRows; ++i) {
    f.pks.push_back(pk_of((i * 7919) % kRows));  // input order is not pk order
    if (i % 211 == 17) {
      f.docs.push_back("not json");
      continue;
    }
    const std::string s =
        i % 5 == 0 ? R"("t)" + std::to_string(i % 13) + R"(")" : std::to_string(i % 11);
    f.docs.push_back(R"({"n":)" + std::to_string(i) + R"(,"city":")" + kCities[i % 5] +
                     R"(","score":)" + std::to_string(i % 40) + R"(,"s":)" + s + "}");
  }
  return f;
}

// The rows of a result, or the error text.
std::string answer(const Result<SqlResult>& result) {
  if (!result) return "error " + result.error().to_string();
  std::string out;
  for (const std::string& row : result->as<SqlResult::Rows>().rows) out.append(row).append("\n");
  return out;
}

TEST(RowsInParts, WindowsAnswerAsOnePassInOrder) {
  const Fixture f = mixed_rows();
  util::WorkerPool workers("test-window-", 3);
  for (const char* sql : {
           "SELECT pk, ROW_NUMBER() OVER (PARTITION BY city ORDER BY score DESC) AS rn FROM t",
           "SELECT pk, RANK() OVER (PARTITION BY city ORDER BY s) AS r, "
           "DENSE_RANK() OVER (ORDER BY s, score) AS d, n + 1 AS m FROM t "
           "ORDER BY n DESC LIMIT 5000",
           "SELECT *, LAG(n) OVER (PARTITION BY n % 7 ORDER BY score) AS l, "
           "LEAD(pk) OVER (PARTITION BY city, score > 20 ORDER BY pk) AS f FROM t",
           "SELECT pk, ROW_NUMBER() OVER (ORDER BY s DESC, pk) AS rn FROM t ORDER BY s LIMIT 100",
           "SELECT pk, NTILE(2) OVER (ORDER BY n) AS q FROM t",
           // Keys that fail: the first window's first failing row decides,
           // whichever part reads it and whatever later windows meet.
           "SELECT ROW_NUMBER() OVER (PARTITION BY CASE WHEN n = 8000 THEN nosuch(1) "
           "WHEN n = 3000 THEN CAST(1 AS BLOB) ELSE city END) AS a, "
           "ROW_NUMBER() OVER (ORDER BY CASE WHEN n = 100 THEN later(1) ELSE n END) AS b FROM t",
           "SELECT ROW_NUMBER() OVER (ORDER BY CASE WHEN n = 3000 THEN nosuch(1) "
           "WHEN n = 8000 THEN CAST(1 AS BLOB) ELSE n END) AS a FROM t",
           // A plain item that fails: the first failure in output order.
           "SELECT pk, ROW_NUMBER() OVER (ORDER BY n) AS rn, CASE WHEN n = 3000 THEN "
           "CAST(1 AS BLOB) WHEN n = 8000 THEN nosuch(1) ELSE n END AS v FROM t ORDER BY n DESC",
           // Not the row's alone: read in order.
           "SELECT pk, random() >= 0 AS t, "
           "ROW_NUMBER() OVER (PARTITION BY city ORDER BY n) AS rn FROM t",
       }) {
    SCOPED_TRACE(sql);
    Result<Statement> parsed = parse_sql(sql);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    const auto& st = parsed->as<Statement::Select>();
    const std::pmr::vector<RowView> rows = f.rows();
    const std::string plain = answer(execute_window_select(rows, st.items, st.order_by, st.limit));
    EXPECT_EQ(answer(execute_window_select(rows, st.items, st.order_by, st.limit,
                                           std::pmr::get_default_resource(), &workers)),
              plain);
  }
}

TEST(RowsInParts, ProjectedRowsAreWrittenAsOnePassInOrder) {
  const Fixture f = mixed_rows();
  util::WorkerPool workers("test-project-", 3);
  for (const char* sql : {
           "SELECT pk, n + 1 AS m, upper(city) AS c FROM t",
           "SELECT *, score FROM t",
           "SELECT doc, s FROM t",
           // The first failing row decides, whichever part meets it first.
           "SELECT CASE WHEN n = 3000 THEN CAST(1 AS BLOB) WHEN n = 8000 THEN nosuch(1) "
           "ELSE n END AS v FROM t",
           "SELECT CASE WHEN n = 8000 THEN CAST(1 AS BLOB) WHEN n = 3000 THEN nosuch(1) "
           "ELSE n END AS v FROM t",
           // Not the row's alone: written in order.
           "SELECT pk, random() >= 0 AS t FROM t",
       }) {
    SCOPED_TRACE(sql);
    Result<Statement> parsed = parse_sql(sql);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    const auto& items = parsed->as<Statement::Select>().items;
    const std::pmr::vector<RowView> rows = f.rows();
    const std::string plain = answer(project_rows(rows, items));
    EXPECT_EQ(answer(project_rows(rows, items, RowForm::Text, &workers)), plain);
  }
}

TEST(RowsInParts, SortedRowsAreTheSameWhenTheirValuesAreTakenInParts) {
  const Fixture f = mixed_rows();
  util::WorkerPool workers("test-sort-", 3);
  for (const char* order_by : {"score DESC", "s, pk", "city DESC, score", "nosuch(n)"}) {
    for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, {10}, {7000}}) {
      SCOPED_TRACE(std::string(order_by) + " limit " + (limit ? std::to_string(*limit) : "none"));
      Result<Statement> parsed = parse_sql(std::string("SELECT * FROM t ORDER BY ") + order_by);
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      const std::vector<OrderItem>& items = *parsed->as<Statement::Select>().order_by;
      const auto sorted = [&](util::WorkerPool* pool) {
        std::pmr::vector<RowView> rows = f.rows();
        sort_rows(rows, items, limit, pool);
        std::string out;
        for (const RowView& row : rows) out.append(row.pk).append(",");
        return out;
      };
      EXPECT_EQ(sorted(&workers), sorted(nullptr));
    }
  }
}

// Compares answers that may be megabytes long: on a difference, shows
// where it starts rather than both whole.
void expect_same(const std::string& got, const std::string& want) {
  if (got == want) return;
  const auto at = static_cast<std::size_t>(std::ranges::mismatch(got, want).in1 - got.begin());
  ADD_FAILURE() << "answers differ from byte " << at << ": got \"" << got.substr(at, 120)
                << "\", want \"" << want.substr(at, 120) << "\"";
}

// Joined rows of two sides of kRows rows each, every 10th row without a
// right partner.
struct JoinFixture {
  Fixture left = mixed_rows();
  Fixture right = mixed_rows();
  std::pmr::vector<RowView> left_rows = left.rows();
  std::pmr::vector<RowView> right_rows = right.rows();
  std::vector<JoinedRow> joined;
  JoinFixture() {
    for (int i = 0; i < kRows; ++i) {
      joined.push_back({std::string(left_rows[i].pk), &left_rows[i],
                        i % 10 == 9 ? nullptr : &right_rows[kRows - 1 - i]});
    }
  }

  // The projection of `sql`'s select list over the joined rows, or the error.
  std::string project(const std::string& sql, std::size_t max_bytes, util::WorkerPool* pool) {
    Result<Statement> parsed = parse_sql(sql);
    EXPECT_TRUE(parsed) << sql;
    if (!parsed) return "unparsed";
    const auto& items = parsed->as<Statement::Select>().items;
    JoinNames names{"l", "r", std::nullopt, {}};
    for (const SelectItem& item : items) {
      if (const auto* e = item.get_if<SelectItem::ExprItem>())
        names.side_fields.add_qualified(e->expr);
    }
    JoinBudget budget(JoinLimits{kMaxJoinRows, max_bytes});
    return answer(project_joined_rows(joined, items, names, budget, pool));
  }
};

TEST(RowsInParts, JoinedRowsProjectAsOnePassInOrder) {
  JoinFixture f;
  util::WorkerPool workers("test-join-", 3);
  for (const char* sql : {
           "SELECT pk, l.n + r.n AS s, upper(r.city) AS c FROM l JOIN r ON l.pk = r.pk",
           "SELECT *, l.n AS a FROM l JOIN r ON l.pk = r.pk",
           // The first failing row decides, whichever part meets it first.
           "SELECT CASE WHEN l.n = 3000 THEN CAST(1 AS BLOB) WHEN l.n = 8000 THEN nosuch(1) "
           "ELSE l.n END AS v FROM l JOIN r ON l.pk = r.pk",
           "SELECT CASE WHEN l.n = 8000 THEN CAST(1 AS BLOB) WHEN l.n = 3000 THEN nosuch(1) "
           "ELSE l.n END AS v FROM l JOIN r ON l.pk = r.pk",
           // More values than one run holds: the rows come in several runs.
           "SELECT pk, repeat(l.city, 2000) AS big FROM l JOIN r ON l.pk = r.pk",
           // Not the row's alone: taken in order.
           "SELECT pk, random() >= 0 AS t FROM l JOIN r ON l.pk = r.pk",
       }) {
    SCOPED_TRACE(sql);
    expect_same(f.project(sql, kMaxJoinBytes, &workers), f.project(sql, kMaxJoinBytes, nullptr));
  }
}

// The budget is charged row by row as in one pass in order: with the
// smallest byte bound that the whole result fits, and one byte less, both
// ways answer alike; a failing row before or after the row that passes the
// bound decides as in order.
TEST(RowsInParts, JoinedRowsChargeTheBudgetAsOnePassInOrder) {
  JoinFixture f;
  util::WorkerPool workers("test-join-", 3);
  const std::string sql = "SELECT pk, concat(l.city, r.n) AS c FROM l JOIN r ON l.pk = r.pk";
  const std::string whole = f.project(sql, kMaxJoinBytes, nullptr);
  ASSERT_EQ(whole.find("error"), std::string::npos) << whole.substr(0, 200);
  std::size_t low = 0;                       // fails
  std::size_t high = std::size_t{64} << 20;  // fits
  ASSERT_EQ(f.project(sql, high, nullptr), whole);
  while (high - low > 1) {
    const std::size_t mid = low + (high - low) / 2;
    (f.project(sql, mid, nullptr) == whole ? high : low) = mid;
  }
  EXPECT_EQ(f.project(sql, high, &workers), whole);
  const std::string over = f.project(sql, low, nullptr);
  EXPECT_NE(over.find("JOIN would materialise more than"), std::string::npos);
  EXPECT_EQ(f.project(sql, low, &workers), over);
  // Half the bound: the rows past the middle are over it.
  for (const char* failing : {"2000", "7000"}) {
    SCOPED_TRACE(failing);
    const std::string with_error = std::string("SELECT pk, CASE WHEN l.n = ") + failing +
                                   " THEN nosuch(1) ELSE concat(l.city, r.n) END AS c "
                                   "FROM l JOIN r ON l.pk = r.pk";
    const std::string plain = f.project(with_error, high / 2, nullptr);
    EXPECT_EQ(f.project(with_error, high / 2, &workers), plain);
  }
}

// Statements run whole: a database of one shard has no worker threads and
// answers every statement in one pass; one of four shards works in parts.
// Both hold the same rows, so every answer must be the same.
TEST(RowsInParts, StatementsAnswerAlikeWithAndWithoutWorkerThreads) {
  TestDir dir;
  const Fixture f = mixed_rows();
  std::vector<std::unique_ptr<engine::Database>> dbs;
  for (std::uint64_t shards : {1u, 4u}) {
    Config config;
    config.shard_count = shards;
    dbs.push_back(open_test_db(dir.path("db" + std::to_string(shards)), config));
    ASSERT_NE(dbs.back(), nullptr);
    engine::Database& db = *dbs.back();
    ASSERT_TRUE(execute_sql(db,
                            "CREATE TABLE l (pk TEXT PRIMARY KEY); "
                            "CREATE TABLE r (pk TEXT PRIMARY KEY)"));
    for (std::size_t i = 0; i < f.pks.size(); ++i) {
      const engine::ByteView doc = key_view(f.docs[i]);
      ASSERT_TRUE(db.put(key_view("table/l/" + f.pks[i]), engine::Bytes(doc.begin(), doc.end()), 0,
                         UINT64_MAX));
      if (i % 10 == 9) continue;  // rows of l without a partner in r
      ASSERT_TRUE(db.put(key_view("table/r/" + f.pks[i]), engine::Bytes(doc.begin(), doc.end()), 0,
                         UINT64_MAX));
    }
  }
  for (const char* sql : {
           "SELECT pk, n, city FROM l WHERE score > 10 ORDER BY s DESC, n LIMIT 50",
           "SELECT pk, upper(city) AS c, n * 2 AS m FROM l",
           "SELECT pk, RANK() OVER (PARTITION BY city ORDER BY score DESC) AS r FROM l "
           "ORDER BY n LIMIT 3000",
           "SELECT l.pk AS pk, l.n AS a, r.city AS c FROM l JOIN r ON l.pk = r.pk",
           "SELECT l.pk AS pk, r.score AS s FROM l LEFT JOIN r ON l.pk = r.pk "
           "ORDER BY r.score DESC, l.n LIMIT 40",
           "SELECT l.pk AS pk FROM l JOIN r ON l.pk = r.pk ORDER BY CASE WHEN l.n = 4000 "
           "THEN nosuch(1) ELSE l.s END LIMIT 30",
           "SELECT l.pk AS pk, CASE WHEN l.n = 7000 THEN nosuch(1) WHEN l.n = 3000 THEN "
           "CAST(1 AS BLOB) ELSE r.n END AS v FROM l JOIN r ON l.pk = r.pk",
       }) {
    SCOPED_TRACE(sql);
    expect_same(answer(execute_sql(*dbs[1], sql)), answer(execute_sql(*dbs[0], sql)));
  }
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
