// Opening a database for a SQL test: a failure fails the test and gives
// null.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config.h"
#include "engine/database.h"
#include "test_dir.h"

namespace nimbrook::sql {

inline std::unique_ptr<engine::Database> open_test_db(const std::string& path, Config config) {
  auto opened = engine::Database::open(path, std::move(config));
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  return opened ? std::move(*opened) : nullptr;
}

// A fixture holding a fresh database of `Shards` shards in a test directory.
template <std::uint64_t Shards>
class ShardedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.shard_count = Shards;
    db_ = open_test_db(dir_.path("db"), config);
    ASSERT_NE(db_, nullptr);
  }

  TestDir dir_;
  std::unique_ptr<engine::Database> db_;
};
using TwoShardDbTest = ShardedDbTest<2>;

// A string's bytes as the storage facade takes them.
inline engine::ByteView key_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace nimbrook::sql
