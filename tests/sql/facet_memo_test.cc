// The memo of facet records: it answers only for the exact bytes it was
// given, and it stays within its byte budget, dropping the records written
// longest ago. Merging through the memo gives the bytes of the plain merge
// (decode, change, encode) whatever was stored in between.
#include "sql/exec/facet_memo.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "facet/fts.h"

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

// What a key holds before the next merge: mostly what the last merge wrote
// (the memo's case), now and then something else written since: an older
// value (a rolled-back transaction), nothing, or a record in a form its
// encoder never writes.
class StoredHistory {
 public:
  StoredHistory(std::uint64_t seed, std::vector<std::string> foreign)
      : rng_(seed), foreign_(std::move(foreign)) {}

  std::string pick(const std::vector<std::string>& from) { return from[rng_() % from.size()]; }

  std::optional<std::string> stored(const std::string& key) {
    const std::uint64_t dice = rng_() % 10;
    auto& written = written_[key];
    if (dice < 7 && !written.empty()) return written.back();
    if (dice < 8 && written.size() > 1) return written[rng_() % written.size()];
    if (dice < 9) return std::nullopt;
    return pick(foreign_);
  }
  void wrote(const std::string& key, std::string value) {
    written_[key].push_back(std::move(value));
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> foreign_;
  std::map<std::string, std::vector<std::string>> written_;
};

TEST(FacetMemo, PostingListsMergedThroughTheMemoAreThoseOfThePlainMerge) {
  namespace fts = facet::fts;
  StoredHistory history(7, {"[]", R"(["a"])", R"([ "a" ])", R"(["\u0061","b"])", "garbage",
                            R"(["a",1])", "[\"\xff\"]", ""});
  const std::vector<std::string> keys = {"__fts/t/alpha", "__fts/t/bravo", "__fts/u/alpha"};
  const std::vector<std::string> pks = {"a", "b", "c", "", "a\"b", "k\xff", "caf\xc3\xa9"};
  FacetMemo memo;
  for (int step = 0; step < 4000; ++step) {
    const std::string key = history.pick(keys);
    const std::string pk = history.pick(pks);
    const std::string current = history.stored(key).value_or(std::string());
    const std::string merged = merge_posting_remembered(memo, key, current, pk);
    ASSERT_EQ(merged, fts::merge_posting_by_decoding(current, pk))
        << "step " << step << ": " << current << " + " << pk;
    // A list in its written form is known for the next merge.
    if (fts::canonical_posting_elements(merged)) {
      EXPECT_NE(memo.find(key, merged), nullptr);
    }
    history.wrote(key, merged);
  }
}

TEST(FacetMemo, BucketsExtendedThroughTheMemoAreThoseOfThePlainAppend) {
  namespace ts = facet::timeseries;
  StoredHistory history(11, {R"({"points":[]})", R"({"points":[{"timestamp":1,"value":2}]})",
                             R"([[[3,4.5]]])", R"({"points":[{"timestamp":-1,"value":2.0}]})",
                             "garbage", ""});
  const std::vector<std::string> keys = {"__ts/m/temp/0000000000000000",
                                         "__ts/m/temp/0000000000000001"};
  const std::vector<ts::DataPoint> points = {{0, 21.5}, {7, -0.0}, {60, 1e300}, {5, 0.1},
                                             {9, std::numeric_limits<double>::infinity()}};
  FacetMemo memo;
  for (int step = 0; step < 4000; ++step) {
    const std::string key = history.pick(keys);
    const ts::DataPoint point = points[static_cast<std::size_t>(step) % points.size()];
    const std::optional<std::string> stored = history.stored(key);
    Result<std::string> plain = ts::Bucket{{point}}.encode();
    if (stored && !stored->empty()) {
      auto bucket = ts::Bucket::decode(*stored);
      if (bucket) {
        bucket->points.push_back(point);
        plain = bucket->encode();
      } else {
        plain = fail(bucket.error());
      }
    }
    const Result<std::string> merged = append_point_remembered(memo, key, stored, point);
    ASSERT_EQ(merged.has_value(), plain.has_value()) << "step " << step;
    if (!merged) {
      EXPECT_EQ(merged.error().to_string(), plain.error().to_string());
      continue;
    }
    ASSERT_EQ(*merged, *plain) << "step " << step << ": " << stored.value_or("(none)");
    if (ts::is_canonical_bucket(*merged)) {
      EXPECT_NE(memo.find(key, *merged), nullptr);
    }
    history.wrote(key, *merged);
  }
}

}  // namespace
}  // namespace nimbrook::sql
