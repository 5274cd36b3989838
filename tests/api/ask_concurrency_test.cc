// Questions asked from several threads at once: one engine answers them one
// at a time, two databases with their own engines side by side. Meant to
// run under ThreadSanitizer as well (-DNIMBROOK_TSAN=ON).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ai/tiny_model.h"
#include "api/open_database.h"
#include "sql/exec/executor.h"
#include "test_dir.h"

namespace nimbrook::api {
namespace {

using ai::testing::make_tiny_model;

// Writes a tiny model answering `answer` into the database's default model location, opens the
// database and creates a table named after it. Failures are recorded with EXPECT rather than
// ASSERT because this helper returns a value.
OpenDatabase open_with_model(const TestDir& dir, const std::string& name,
                             const std::string& answer) {
  const std::string root = dir.path(name);
  EXPECT_TRUE(make_tiny_model(root + "/" + std::string(kDefaultModelFile), answer));
  Config config;
  config.shard_count = 2;
  auto db = OpenDatabase::open(root, std::move(config));
  EXPECT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(sql::execute_sql(*db->db, "CREATE TABLE " + name + " (pk TEXT PRIMARY KEY)"));
  return std::move(*db);
}

TEST(LlmConcurrency, QuestionsFromManyThreadsAreAllAnswered) {
  TestDir dir;
  OpenDatabase first = open_with_model(dir, "first", "SHOW TABLES");
  OpenDatabase second = open_with_model(dir, "second", "DESCRIBE second");
  constexpr int kThreads = 4;
  constexpr int kQuestions = 3;
  // Each thread writes only its own inner vector, so no lock is needed, and the results are read
  // only after every join.
  std::vector<std::vector<std::string>> answers(2 * kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreads; ++t) {
    // Even threads use `first` and odd threads use `second`, so four threads compete for each
    // engine while the two engines run side by side. An error is stored as its text so that it
    // shows up in the comparison.
    threads.emplace_back([&, t] {
      OpenDatabase& db = t % 2 == 0 ? first : second;
      for (int q = 0; q < kQuestions; ++q) {
        auto answer = db.ask("question " + std::to_string(q));
        answers[t].push_back(answer ? answer->sql : answer.error().to_string());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 2 * kThreads; ++t) {
    const std::string expected = t % 2 == 0 ? "SHOW TABLES" : "DESCRIBE second";
    EXPECT_EQ(answers[t], std::vector<std::string>(kQuestions, expected)) << t;
  }
  // Both engines must have loaded their model during the run, since neither is loaded at open.
  EXPECT_TRUE(first.llm->loaded());
  EXPECT_TRUE(second.llm->loaded());
}

}  // namespace
}  // namespace nimbrook::api
