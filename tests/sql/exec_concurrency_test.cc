// SQL calls running at the same time on one database must not lose posting
// entries or data points: the read-modify-write of a facet record is
// serialised, and a committed transaction merges its records again with
// what others stored meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/database.h"
#include "facet/fts.h"
#include "facet/timeseries.h"
#include "sql/exec/executor.h"
#include "test_dir.h"

namespace nimbrook::sql {
namespace {

constexpr int kThreads = 4;
constexpr int kRowsPerThread = 40;

class ConcurrentSql : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.shard_count = 2;
    db_ = std::move(*engine::Database::open(dir_.path("db"), config));
    ASSERT_TRUE(execute_sql(*db_,
                            "CREATE TABLE d (pk TEXT PRIMARY KEY); CREATE FULLTEXT INDEX f ON d (doc);"
                            "CREATE TIMESERIES TABLE m (id TEXT PRIMARY KEY, ts INT, v REAL)"));
  }
  std::string stored(std::string_view key) {
    auto v = *db_->get({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    return v ? std::string(v->begin(), v->end()) : std::string();
  }
  // Every thread inserts its rows into both tables; `batch` rows per SQL
  // text, wrapped in BEGIN ... COMMIT when batch > 1.
  void insert_from_threads(int batch) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t, batch] {
        for (int i = 0; i < kRowsPerThread; i += batch) {
          std::string sql = batch > 1 ? "BEGIN;" : "";
          for (int j = i; j < i + batch; ++j) {
            const std::string id = std::to_string(t) + "-" + std::to_string(j);
            sql += "INSERT INTO d (pk, doc) VALUES ('" + id + "', '\"shared words\"');";
            sql += "INSERT INTO m (id, ts, v) VALUES ('" + id + "', 100, " + std::to_string(j) + ");";
          }
          if (batch > 1) sql += "COMMIT";
          auto result = execute_sql(*db_, sql);
          EXPECT_TRUE(result.has_value()) << result.error().to_string();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  void expect_nothing_lost() {
    auto decoded = facet::fts::decode_posting_list(stored("__fts/d/shar"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    const std::vector<std::string>& pks = *decoded;
    EXPECT_EQ(pks.size(), static_cast<std::size_t>(kThreads * kRowsPerThread));
    EXPECT_EQ(std::set<std::string>(pks.begin(), pks.end()).size(), pks.size());
    auto bucket = facet::timeseries::Bucket::decode(stored("__ts/m/v/0000000000000000"));
    ASSERT_TRUE(bucket.has_value()) << bucket.error().to_string();
    EXPECT_EQ(bucket->points.size(), static_cast<std::size_t>(kThreads * kRowsPerThread));
  }

  TestDir dir_;
  std::unique_ptr<engine::Database> db_;
};

TEST_F(ConcurrentSql, SingleStatementInsertsKeepEveryEntry) {
  insert_from_threads(1);
  expect_nothing_lost();
}

TEST_F(ConcurrentSql, CommittedTransactionsKeepEveryEntry) {
  insert_from_threads(8);
  expect_nothing_lost();
}

}  // namespace
}  // namespace nimbrook::sql
