/*
 * Checks the value ordering used by ORDER BY and the stable merge sort behind it.
 * compare_sort_values is run on each table pair in both argument orders, so every case also checks
 * that swapping the arguments flips the sign. stable_sort_order is given both consistent and
 * broken comparators and is checked against std::stable_sort and a comparison budget.
 * stable_sort_items covers the variant that moves the items themselves. The gap-fill cases feed
 * compare_gap_fill_buckets through stable_sort_order.
 */
#include "sql/eval/ordering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/eval/stable_sort.h"

namespace nimbrook::sql {
namespace {

constexpr double kOrdNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kOrdInf = std::numeric_limits<double>::infinity();

SqlValue ord_number(double x) { return SqlValue::number(x); }
SqlValue ord_text(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue ord_bool(bool b) { return SqlValue::boolean(b); }
const SqlValue kNull;

// Reduces a weak_ordering to -1, 0 or 1, so table rows can state the expected result as an int and
// the swapped call can be checked against its negation.
int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

TEST(Ordering, SortValuesCompareNullFirstNumbersNumericallyAndTheRestAsText) {
  struct Row {
    SqlValue a;
    SqlValue b;
    int want;
  };
  // When either side is not a number, both sides compare as text: 10 against "9" gives "10" < "9",
  // and "10" against 1.5 gives "10" > "1.5" because '0' sorts after '.'. Booleans compare as
  // "true" and "false". NaN is equivalent to every number and to the text "NaN".
  const Row rows[] = {
      {kNull, kNull, 0},
      {kNull, ord_number(-kOrdInf), -1},
      {kNull, ord_text(""), -1},
      {ord_bool(false), kNull, 1},
      {ord_number(2), ord_number(10), -1},
      {ord_number(-0.0), ord_number(0.0), 0},
      {ord_number(kOrdNaN), ord_number(1), 0},
      {ord_number(-kOrdInf), ord_number(kOrdNaN), 0},
      {ord_number(10), ord_text("9"), -1},  // "10" against "9"
      {ord_text("10"), ord_number(2), -1},
      {ord_text("10"), ord_number(1.5), 1},
      {ord_number(2), ord_text("2"), 0},
      {ord_number(3), ord_text("3.0"), -1},
      {ord_bool(false), ord_bool(true), -1},  // "false" < "true"
      {ord_bool(true), ord_text("true"), 0},
      {ord_bool(true), ord_number(1), 1},  // "true" > "1"
      {ord_text(""), ord_text("a"), -1},
      {ord_text("ab"), ord_text("a"), 1},
      {ord_text("\xc3\xa9"), ord_text("z"), 1},  // bytes compare unsigned
      {ord_number(kOrdNaN), ord_text("NaN"), 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(sign(compare_sort_values(r.a, r.b)), r.want)
        << debug_string(r.a) << " vs " << debug_string(r.b);
    EXPECT_EQ(sign(compare_sort_values(r.b, r.a)), -r.want)
        << debug_string(r.b) << " vs " << debug_string(r.a);
  }
}

TEST(StableSort, AnyComparatorYieldsAPermutation) {
  std::mt19937 rng(99);
  struct Named {
    const char* what;
    std::function<bool(std::size_t, std::size_t)> before;
  };
  // The first comparator gives random answers and the last is not transitive, so neither gives a
  // real order; the sort must still return each index exactly once.
  const Named comparators[] = {
      {"random answers", [&](std::size_t, std::size_t) { return rng() % 2 == 0; }},
      {"always before", [](std::size_t, std::size_t) { return true; }},
      {"never before", [](std::size_t, std::size_t) { return false; }},
      {"non-transitive (rock-paper-scissors)",
       [](std::size_t i, std::size_t j) { return (i + 1) % 3 == j % 3; }},
  };
  for (const Named& c : comparators) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 1000u, 4097u}) {
      std::vector<std::size_t> order = stable_sort_order(n, c.before);
      // Sorting the result and comparing it with 0..n-1 checks that the output is a permutation,
      // not that it is ordered.
      std::sort(order.begin(), order.end());
      std::vector<std::size_t> ids(n);
      std::iota(ids.begin(), ids.end(), std::size_t{0});
      EXPECT_EQ(order, ids) << c.what << " n=" << n;
    }
  }
}

TEST(StableSort, MatchesStdStableSortWithinNLogNComparisons) {
  std::mt19937 rng(5);
  // Every size up to 40 is tried, then every 37th size up to 300. Keys below 8 give many ties, so
  // matching std::stable_sort also checks that tied indices keep their input order.
  for (std::size_t n = 0; n <= 300; n += (n < 40 ? 1 : 37)) {
    std::vector<int> keys(n);
    for (int& k : keys) k = static_cast<int>(rng() % 8);  // many ties
    std::size_t comparisons = 0;
    const std::vector<std::size_t> order = stable_sort_order(n, [&](std::size_t i, std::size_t j) {
      ++comparisons;
      return keys[i] < keys[j];
    });
    std::vector<std::size_t> want(n);
    std::iota(want.begin(), want.end(), std::size_t{0});
    std::stable_sort(want.begin(), want.end(),
                     [&](std::size_t i, std::size_t j) { return keys[i] < keys[j]; });
    EXPECT_EQ(order, want) << "n=" << n;
    // log2n is the ceiling of log2(n): for n = 3 it is 2, so the budget is 6 comparisons. For n of
    // 0 or 1 the budget is 0, so such inputs must not call the comparator at all.
    std::size_t log2n = 0;
    while ((std::size_t{1} << log2n) < n) ++log2n;
    EXPECT_LE(comparisons, n * log2n) << "n=" << n;
  }
}

TEST(StableSort, ItemsMoveIntoSortedOrder) {
  std::vector<std::string> items = {"pear", "fig", "apple", "kiwi", "date"};
  stable_sort_items(items, [](const std::string& a, const std::string& b) {
    return a.size() < b.size();
  });
  // The three four-letter words tie on length and stay in their input order.
  EXPECT_EQ(items, (std::vector<std::string>{"fig", "pear", "kiwi", "date", "apple"}));
}

TEST(Ordering, GapFillOrderPutsRowsWithoutANumberFirstThenNumbersAscendingStably) {
  const std::vector<std::optional<double>> buckets = {
      30, std::nullopt, 10.5, std::nullopt, std::nullopt, -4, std::nullopt, 1.8e19, 10.5};
  const std::vector<std::size_t> order =
      stable_sort_order(buckets.size(), [&](std::size_t a, std::size_t b) {
        return compare_gap_fill_buckets(buckets[a], buckets[b]) < 0;
      });
  // The four empty buckets (indices 1, 3, 4, 6) come first in input order. The numbers follow in
  // ascending order: -4 (5), 10.5 (2), 10.5 (8), 30 (0) and 1.8e19 (7). The tied 10.5 values keep
  // index 2 before index 8.
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 4, 6, 5, 2, 8, 0, 7}));
}

TEST(Ordering, GapFillBucketsCompareNoneFirstAndNaNEqualToAll) {
  // NaN is equivalent to any number, while an empty bucket sorts before even negative infinity.
  EXPECT_EQ(compare_gap_fill_buckets(kOrdNaN, 1.0), std::weak_ordering::equivalent);
  EXPECT_EQ(compare_gap_fill_buckets(std::nullopt, -kOrdInf), std::weak_ordering::less);
  EXPECT_EQ(compare_gap_fill_buckets(std::nullopt, std::nullopt), std::weak_ordering::equivalent);
}

}  // namespace
}  // namespace nimbrook::sql
