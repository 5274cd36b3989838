// The schema text a language model reads: SHOW TABLES and DESCRIBE, with
// tables that do not describe left out and stored names never run as SQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/schema_context.h"
#include "engine/database.h"
#include "sql/exec/executor.h"
#include "test_dir.h"

namespace nimbrook::ai {
namespace {

TEST(SchemaContext, DescribesEveryTableThatDescribes) {
  TestDir dir;
  Config config;
  config.shard_count = 2;
  auto opened = engine::Database::open(dir.path("db"), std::move(config));
  ASSERT_TRUE(opened) << opened.error().to_string();
  engine::Database& db = **opened;
  EXPECT_EQ(gather_schema_context(db), "(no tables exist yet)\n");

  for (const char* text : {"CREATE TABLE users (pk TEXT PRIMARY KEY)",
                           "CREATE TABLE p (id INT PRIMARY KEY, n TEXT)"}) {
    auto created = sql::execute_sql(db, text);
    ASSERT_TRUE(created) << text << ": " << created.error().to_string();
  }
  // Catalog keys written around SQL: one that does not describe, and one
  // whose name is SQL text that must never run.
  const auto raw_put = [&](const std::string& key, const std::string& value) {
    const std::vector<std::uint8_t> k(key.begin(), key.end());
    ASSERT_TRUE(db.put(k, std::vector<std::uint8_t>(value.begin(), value.end()), 0, UINT64_MAX));
  };
  raw_put("__meta/table/broken", "not json");
  raw_put("__meta/table/x; DROP TABLE users",
          "{\"pk\":\"pk\",\"doc\":\"json\",\"columns\":[],\"schema_mode\":\"legacy\"}");

  auto text = gather_schema_context(db);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text,
            "Table: p\n"
            "  {\"column\":\"id\",\"primary_key\":true,\"type\":\"INTEGER\"}\n"
            "  {\"column\":\"n\",\"primary_key\":false,\"type\":\"TEXT\"}\n"
            "Table: users\n"
            "  {\"column\":\"pk\",\"primary_key\":true,\"type\":\"TEXT\"}\n"
            "  {\"column\":\"doc\",\"primary_key\":false,\"type\":\"JSON\"}\n");
  const std::string users = "__meta/table/users";
  EXPECT_TRUE(db.get(std::vector<std::uint8_t>(users.begin(), users.end())).value().has_value())
      << "the stored name's SQL never ran";
}

}  // namespace
}  // namespace nimbrook::ai
