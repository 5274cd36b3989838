// The session's staged writes and the transaction-aware reads, driven
// statement by statement inside one SqlSession.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/database.h"
#include "sql/exec/display_name.h"
#include "sql/exec/executor.h"
#include "sql/exec/session.h"
#include "sql/exec/statements.h"
#include "sql/parser/parser.h"
#include "test_dir.h"

namespace nimbrook::sql {
namespace {

// Borrows the string's bytes without copying, so the string must outlive the view; the tests pass
// literals or longer-lived strings.
engine::ByteView byte_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies the bytes into an owned buffer, the form the value argument of put takes.
engine::Bytes owned_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each test gets a fresh two-shard database in its own directory and one SqlSession shared by
// every run and run_error call, so a BEGIN in one call leaves the session in a transaction for the
// next.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.shard_count = 2;
    auto opened = engine::Database::open(dir_.path("db"), config);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db_ = std::move(*opened);
  }

  // One statement in the test's session.
  SqlResult run(std::string_view sql) {
    // A parse or execution failure is recorded as a test failure and the test goes on with a
    // Report of "failed", which equals none of the expected results.
    auto stmt = parse_sql(sql);
    EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().to_string();
    auto result = execute_stmt(*db_, session_, std::move(*stmt));
    EXPECT_TRUE(result.has_value()) << sql << ": " << result.error().to_string();
    return result.value_or(SqlResult::Report{"failed"});
  }
  // Gives the full error text, or "no error" on success, so a test can compare the whole message.
  std::string run_error(std::string_view sql) {
    auto result = execute_stmt(*db_, session_, *parse_sql(sql));
    return result ? std::string("no error") : result.error().to_string();
  }
  // Reads the database directly, past the session's staged writes, so it shows only what has been
  // stored; nullopt when the get finds no value.
  std::optional<std::string> stored(std::string_view key) {
    auto value = db_->get(byte_view(key));
    EXPECT_TRUE(value.has_value());
    if (!*value) return std::nullopt;
    return std::string((*value)->begin(), (*value)->end());
  }

  TestDir dir_;
  std::unique_ptr<engine::Database> db_;
  SqlSession session_;
};

// The schema record and the row are staged, not stored: the session's SHOW TABLES and DESCRIBE see
// the table, but __meta/table/t stays absent, and ROLLBACK discards exactly those two writes.
TEST_F(SessionTest, TableCreatedInTransactionIsVisibleUntilRollback) {
  run("BEGIN");
  run("CREATE TABLE t (id TEXT PRIMARY KEY, a INT)");
  run("INSERT INTO t (id, a) VALUES ('k', 1)");
  EXPECT_EQ(run("SHOW TABLES"), SqlResult(SqlResult::Rows{{"t"}, true}));
  // One row for each of the two declared columns, id and a.
  EXPECT_EQ(run("DESCRIBE t").as<SqlResult::Rows>().rows.size(), 2u);
  EXPECT_FALSE(stored("__meta/table/t").has_value());
  EXPECT_EQ(run("ROLLBACK"),
            SqlResult(SqlResult::Affected{std::nullopt, "ROLLBACK (2 staged writes discarded)", 2}));
  EXPECT_EQ(run("SHOW TABLES"), SqlResult(SqlResult::Rows{{}, true}));
  EXPECT_EQ(run_error("DESCRIBE t"), "sql execution error: table t does not exist");
  EXPECT_FALSE(stored("table/t/k").has_value());
}

// Stored a=1 and b=2, then staged inside a transaction: a changed, b emptied (read as deleted), c
// new, and a row of table tt, which the scan of t must not pick up.
TEST_F(SessionTest, StagedWritesOverlayLatestReadsButNotAsOfReads) {
  const std::uint64_t ts = *db_->put(byte_view("table/t/a"), owned_bytes("1"), 0, kValidForever, 1);
  ASSERT_TRUE(db_->put(byte_view("table/t/b"), owned_bytes("2"), 0, kValidForever, 1).has_value());
  session_.in_transaction = true;
  ASSERT_FALSE(write_put(*db_, session_, "table/t/a", "new")->has_value());
  ASSERT_FALSE(write_put(*db_, session_, "table/t/b", "")->has_value());
  ASSERT_FALSE(write_put(*db_, session_, "table/t/c", "3")->has_value());
  ASSERT_FALSE(write_put(*db_, session_, "table/tt/x", "9")->has_value());

  EXPECT_EQ(*read_live_key(*db_, session_, "table/t/a"), std::optional<std::string>("new"));
  // A valid time of 5 still sees the staged value; an AS OF timestamp skips the overlay and reads
  // the stored version at ts.
  EXPECT_EQ(*read_live_key(*db_, session_, "table/t/a", std::nullopt, 5),
            std::optional<std::string>("new"));
  EXPECT_EQ(*read_live_key(*db_, session_, "table/t/a", ts), std::optional<std::string>("1"));
  // A staged empty value hides the stored "2".
  EXPECT_FALSE(read_live_key(*db_, session_, "table/t/b")->has_value());

  const std::vector<VisibleRow> latest = *scan_visible_rows(*db_, session_, "t");
  EXPECT_EQ(latest, (std::vector<VisibleRow>{{"a", "new"}, {"c", "3"}}));
  // AS OF ts + 100 gives the stored rows only: a and b at their old values, no c.
  const std::vector<VisibleRow> as_of = *scan_visible_rows(*db_, session_, "t", ts + 100);
  EXPECT_EQ(as_of, (std::vector<VisibleRow>{{"a", "1"}, {"b", "2"}}));
  // Nothing staged has reached the store.
  EXPECT_EQ(stored("table/t/a"), std::optional<std::string>("1"));
}

// Outside a transaction an empty stored value counts as deleted, both for the point read and in
// the scan.
TEST_F(SessionTest, ReadsOutsideTransactionsIgnoreTombstones) {
  ASSERT_TRUE(db_->put(byte_view("table/t/a"), owned_bytes(""), 0, kValidForever).has_value());
  ASSERT_TRUE(db_->put(byte_view("table/t/b"), owned_bytes("x"), 0, kValidForever).has_value());
  EXPECT_FALSE(read_live_key(*db_, session_, "table/t/a")->has_value());
  EXPECT_EQ(*scan_visible_rows(*db_, session_, "t"), (std::vector<VisibleRow>{{"b", "x"}}));
}

TEST_F(SessionTest, CommitReportsTheTimestampOfItsLastWrite) {
  run("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  auto result = execute_sql(*db_,
                            "BEGIN; INSERT INTO t (pk, doc) VALUES ('a', '1'); "
                            "INSERT INTO t (pk, doc) VALUES ('b', '2'); "
                            "INSERT INTO t (pk, doc) VALUES ('c', '3'); COMMIT");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const auto& affected = result->as<SqlResult::Affected>();
  EXPECT_EQ(affected.message, "COMMIT (3 writes)");
  EXPECT_EQ(affected.rows_affected, 3u);
  ASSERT_TRUE(affected.commit_ts.has_value());
  // The commit's timestamp is the one the engine used for c, the last of the three writes.
  EXPECT_EQ(*affected.commit_ts, db_->explain_get(byte_view("table/t/c"))->commit_ts_used);
}

// The key's pk part is the single byte 0xff, which is not UTF-8; DELETE scans the table and the
// whole statement fails on that row.
TEST_F(SessionTest, RowKeyWithNonUtf8PkFailsTheScan) {
  run("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  ASSERT_TRUE(db_->put(byte_view("table/t/\xff"), owned_bytes("1"), 0, kValidForever).has_value());
  EXPECT_EQ(run_error("DELETE FROM t"), "sql execution error: row key contains non-utf8 pk");
}

// A schema record that is not JSON fails the INSERT with a json error and writes no row; one whose
// pk name holds a space fails DESCRIBE with the identifier rule.
TEST_F(SessionTest, DamagedSchemaRecordEndsTheStatement) {
  ASSERT_TRUE(db_->put(byte_view("__meta/table/j"), owned_bytes("{"), 0, kValidForever).has_value());
  EXPECT_TRUE(run_error("INSERT INTO j (pk, doc) VALUES ('a', '1')").starts_with("json error: "));
  ASSERT_TRUE(db_->put(byte_view("__meta/table/n"), owned_bytes(R"({"pk":"my id"})"), 0, kValidForever));
  EXPECT_EQ(run_error("DESCRIBE n"), "sql execution error: identifier name must be ascii alnum/_/-");
  EXPECT_FALSE(stored("table/j/a").has_value());
}

// Empty text is a parse error, not an empty result.
TEST_F(SessionTest, EmptyStatementListIsRefused) {
  auto result = execute_sql(*db_, "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::SqlParse);
}

// The row is deleted after its insert; UPDATE ... AS OF ts finds the version of ts and writes it
// back as the live row, the number 2 stored as 2.0.
TEST_F(SessionTest, UpdateAsOfChoosesOldRowsAndWritesTheFullInterval) {
  run("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  const SqlResult inserted = run("INSERT INTO t (pk, doc) VALUES ('a', '{\"v\":1}')");
  const std::uint64_t ts = *inserted.as<SqlResult::Affected>().commit_ts;
  run("DELETE FROM t");
  const SqlResult updated = run("UPDATE t SET w = 2 AS OF " + std::to_string(ts));
  EXPECT_EQ(updated.as<SqlResult::Affected>().message, "updated 1 row(s)");
  EXPECT_EQ(stored("table/t/a"), std::optional<std::string>(R"({"v":1,"w":2.0})"));

  // A row valid only in [100, 200) chosen by VALID AT is written for all time.
  ASSERT_TRUE(db_->put(byte_view("table/t/b"), owned_bytes("{}"), 100, 200, 1).has_value());
  // The row b was put valid only in [100, 200); VALID AT 150 picks it, and the read at valid time
  // 50, outside that interval, finds the updated document, so the write covers all valid time.
  EXPECT_EQ(run("UPDATE t SET z = 1 WHERE pk = 'b' VALID AT 150").as<SqlResult::Affected>().rows_affected,
            1u);
  auto early = db_->get(byte_view("table/t/b"), std::nullopt, 50);
  ASSERT_TRUE(early.has_value() && early->has_value());
  EXPECT_EQ(std::string((*early)->begin(), (*early)->end()), R"({"z":1.0})");
}

// A document that is not JSON is taken as {}, so SET a = 1 stores only {"a":1.0}.
TEST_F(SessionTest, UpdateOfNonJsonDocumentStartsFromAnEmptyObject) {
  run("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  ASSERT_TRUE(db_->put(byte_view("table/t/n"), owned_bytes("not json"), 0, kValidForever).has_value());
  run("UPDATE t SET a = 1 WHERE pk = 'n'");
  EXPECT_EQ(stored("table/t/n"), std::optional<std::string>(R"({"a":1.0})"));
}

// Column paths, aggregate calls and count(*) keep their text; arguments that are not names become
// ?, an OVER clause is dropped, and any other shape is named ?.
TEST(ExprDisplayName, NamesFollowTheExpressionShape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"amount", "amount"},
      {"a.b.c", "a.b.c"},
      {"sum(amount)", "sum(amount)"},
      {"count(*)", "count(*)"},
      {"round(avg(x), 2)", "round(avg(x), ?)"},
      {"row_number() OVER (ORDER BY a)", "row_number()"},
      {"a + 1", "?"},
      {"'lit'", "?"},
      {"CAST(a AS TEXT)", "?"},
      {"a IS NULL", "?"},
  };
  for (const auto& [text, name] : cases) {
    auto stmt = parse_sql("SELECT " + text + " FROM t");
    ASSERT_TRUE(stmt.has_value()) << text << ": " << stmt.error().to_string();
    // Every case is a single expression item, so get_if is expected to find one.
    const auto& item = stmt->as<Statement::Select>().items.at(0);
    EXPECT_EQ(expr_display_name(item.get_if<SelectItem::ExprItem>()->expr), name) << text;
  }
}

}  // namespace
}  // namespace nimbrook::sql
