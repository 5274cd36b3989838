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
  memo.remember("__fts/t/a", R"(["x"])", {"x"});
  FacetMemo::Entry* entry = memo.find("__fts/t/a", R"(["x"])");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->elements.contains("x"));
  EXPECT_EQ(memo.find("__fts/t/a", R"(["x"] )"), nullptr);
  EXPECT_EQ(memo.find("__fts/t/a", R"(["y"])"), nullptr);
  EXPECT_EQ(memo.find("__fts/t/b", R"(["x"])"), nullptr);

  entry = memo.find("__fts/t/a", R"(["x"])");
  ASSERT_NE(entry, nullptr);
  memo.update(*entry, R"(["x",""])", std::string());
  EXPECT_EQ(memo.find("__fts/t/a", R"(["x"])"), nullptr);
  entry = memo.find("__fts/t/a", R"(["x",""])");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->elements.contains(""));  // an empty pk is an element too

  // Remembering a key again starts it afresh; forgetting it drops it.
  memo.remember("__fts/t/a", R"(["z"])");
  FacetMemo::Entry* again = memo.find("__fts/t/a", R"(["z"])");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->elements.empty());
  EXPECT_EQ(memo.find("__fts/t/a", R"(["x",""])"), nullptr);
  memo.forget("__fts/t/a");
  EXPECT_EQ(memo.find("__fts/t/a", R"(["z"])"), nullptr);
}

TEST(FacetMemo, StaysWithinItsBudgetDroppingTheOldestRecords) {
  FacetMemo memo;
  // Three of these exceed the budget.
  const std::string big(FacetMemo::kMaxBytes / 6 + 1, 'a');
  memo.remember("k1", big + "1");
  memo.remember("k2", big + "2");
  ASSERT_NE(memo.find("k1", big + "1"), nullptr);  // k1 is now the most recent
  memo.remember("k3", big + "3");
  EXPECT_EQ(memo.find("k2", big + "2"), nullptr);
  EXPECT_NE(memo.find("k1", big + "1"), nullptr);
  EXPECT_NE(memo.find("k3", big + "3"), nullptr);

  // Growing a record makes room by dropping others, never itself...
  FacetMemo::Entry* k3 = memo.find("k3", big + "3");
  ASSERT_NE(k3, nullptr);
  memo.update(*k3, big + big + "3");
  EXPECT_EQ(memo.find("k1", big + "1"), nullptr);
  EXPECT_NE(memo.find("k3", big + big + "3"), nullptr);

  // ...until it alone is beyond the budget.
  k3 = memo.find("k3", big + big + "3");
  ASSERT_NE(k3, nullptr);
  const std::string beyond = big + big + big + big + "3";
  memo.update(*k3, beyond);
  EXPECT_EQ(memo.find("k3", beyond), nullptr);

  memo.remember("k4", big + "4");
  memo.remember("huge", std::string(FacetMemo::kMaxBytes, 'b'));
  EXPECT_EQ(memo.find("huge", std::string(FacetMemo::kMaxBytes, 'b')), nullptr);
  EXPECT_NE(memo.find("k4", big + "4"), nullptr);
}

}  // namespace
}  // namespace nimbrook::sql
