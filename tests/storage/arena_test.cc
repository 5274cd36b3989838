#include "storage/arena.h"
#include "storage/scan_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nimbrook::storage {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Strings of every size from empty to several blocks, so that copies fill
// blocks exactly, overflow them and get blocks of their own.
std::vector<std::string> sample_strings(char fill, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = (i * 7919) % 3000 + (i % 50 == 0 ? 2'000'000 : 0);
    out.push_back(std::string(size, static_cast<char>(fill + i % 20)));
  }
  return out;
}

// Copies the strings and a row list growing beside them into one arena;
// checks every copy and row once all are made.
void fill_and_check(Arena& arena, const std::vector<std::string>& strings) {
  ScanRowList rows(&arena);
  for (std::size_t i = 0; i < strings.size(); ++i) {
    rows.push_back({arena.copy(bytes_of(strings[i])), {}, i});
  }
  ASSERT_EQ(rows.size(), strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) {
    ASSERT_EQ(text_of(rows[i].key), strings[i]) << i;
    ASSERT_EQ(rows[i].commit_ts, i);
  }
}

TEST(Arena, CopiesAndRowListsStayValidUntilTheArenaGoes) {
  Arena arena;
  fill_and_check(arena, sample_strings('a', 400));
  EXPECT_TRUE(arena.copy({}).empty());
}

TEST(Arena, PooledBlocksServeTheNextArenaWithinTheBound) {
  auto pool = std::make_shared<ArenaBlockPool>(std::size_t{8} << 20);
  {
    Arena arena(pool);
    fill_and_check(arena, sample_strings('a', 400));
  }
  // The blocks came back, as far as the bound keeps them.
  const std::size_t kept = pool->kept_bytes();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, std::size_t{8} << 20);
  {
    // A second scan reuses them and still reads back what it wrote.
    Arena arena(pool);
    fill_and_check(arena, sample_strings('A', 300));
  }
  EXPECT_LE(pool->kept_bytes(), std::size_t{8} << 20);
}

TEST(ScanRows, MovingKeepsTheRowsAndTheirBytes) {
  auto pool = std::make_shared<ArenaBlockPool>(std::size_t{1} << 20);
  ScanRows rows(pool);
  const std::vector<std::string> strings = sample_strings('k', 120);
  for (const std::string& s : strings) rows.rows.push_back({rows.arena->copy(bytes_of(s)), {}, 0});
  const ScanRows moved = std::move(rows);
  ASSERT_EQ(moved.rows.size(), strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(text_of(moved.rows[i].key), strings[i]);
}

}  // namespace
}  // namespace nimbrook::storage
