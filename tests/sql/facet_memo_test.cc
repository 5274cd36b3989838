// The memo of facet records: it answers only for the exact bytes it was
// given, and it stays within its byte budget, dropping the records written
// longest ago.
#include "sql/exec/facet_memo.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrook::sql {
namespace {

TEST(FacetMemo, KnowsARecordOnlyByItsKeyAndExactBytes) {
  FacetMemo memo;
  FacetMemo::Entry* entry = memo.remember("__fts/t/a", R"(["x"])");
  ASSERT_NE(entry, nullptr);
  entry->elements.insert("x");
  EXPECT_EQ(memo.find("__fts/t/a", R"(["x"])"), entry);
  EXPECT_EQ(memo.find("__fts/t/a", R"(["x"] )"), nullptr);
  EXPECT_EQ(memo.find("__fts/t/a", R"(["y"])"), nullptr);
  EXPECT_EQ(memo.find("__fts/t/b", R"(["x"])"), nullptr);

  memo.update(*entry, R"(["x","y"])");
  EXPECT_EQ(memo.find("__fts/t/a", R"(["x"])"), nullptr);
  ASSERT_EQ(memo.find("__fts/t/a", R"(["x","y"])"), entry);

  // Remembering a key again starts it afresh.
  FacetMemo::Entry* again = memo.remember("__fts/t/a", R"(["z"])");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->elements.empty());
  EXPECT_EQ(memo.find("__fts/t/a", R"(["x","y"])"), nullptr);
}

TEST(FacetMemo, StaysWithinItsBudgetDroppingTheOldestRecords) {
  FacetMemo memo;
  const std::string big(3u << 20, 'a');  // three of these exceed the budget
  ASSERT_NE(memo.remember("k1", big + "1"), nullptr);
  ASSERT_NE(memo.remember("k2", big + "2"), nullptr);
  ASSERT_NE(memo.find("k1", big + "1"), nullptr);  // k1 is now the most recent
  ASSERT_NE(memo.remember("k3", big + "3"), nullptr);
  EXPECT_EQ(memo.find("k2", big + "2"), nullptr);
  EXPECT_NE(memo.find("k1", big + "1"), nullptr);
  EXPECT_NE(memo.find("k3", big + "3"), nullptr);

  // Growing a record makes room by dropping others, never itself.
  FacetMemo::Entry* k3 = memo.find("k3", big + "3");
  ASSERT_NE(k3, nullptr);
  memo.update(*k3, big + big + "3");
  EXPECT_EQ(memo.find("k1", big + "1"), nullptr);
  EXPECT_NE(memo.find("k3", big + big + "3"), nullptr);

  EXPECT_EQ(memo.remember("huge", std::string(9u << 20, 'b')), nullptr);
  EXPECT_NE(memo.find("k3", big + big + "3"), nullptr);
}

}  // namespace
}  // namespace nimbrook::sql
