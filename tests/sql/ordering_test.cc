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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SqlValue N(double x) { return SqlValue::number(x); }
SqlValue T(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue B(bool b) { return SqlValue::boolean(b); }
const SqlValue kNull;

int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

TEST(Ordering, SortValuesCompareNullFirstNumbersNumericallyAndTheRestAsText) {
  struct Row {
    SqlValue a;
    SqlValue b;
    int want;
  };
  const Row rows[] = {
      {kNull, kNull, 0},
      {kNull, N(-kInf), -1},
      {kNull, T(""), -1},
      {B(false), kNull, 1},
      {N(2), N(10), -1},
      {N(-0.0), N(0.0), 0},
      {N(kNaN), N(1), 0},
      {N(-kInf), N(kNaN), 0},
      {N(10), T("9"), -1},  // "10" against "9"
      {T("10"), N(2), -1},
      {T("10"), N(1.5), 1},
      {N(2), T("2"), 0},
      {N(3), T("3.0"), -1},
      {B(false), B(true), -1},  // "false" < "true"
      {B(true), T("true"), 0},
      {B(true), N(1), 1},  // "true" > "1"
      {T(""), T("a"), -1},
      {T("ab"), T("a"), 1},
      {T("\xc3\xa9"), T("z"), 1},  // bytes compare unsigned
      {N(kNaN), T("NaN"), 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(sign(compare_sort_values(r.a, r.b)), r.want)
        << debug_string(r.a) << " vs " << debug_string(r.b);
    EXPECT_EQ(sign(compare_sort_values(r.b, r.a)), -r.want)
        << debug_string(r.b) << " vs " << debug_string(r.a);
  }
}

struct Doc {
  std::string pk;
  std::string doc;
};

std::vector<std::string> pks(const std::vector<Doc>& rows) {
  std::vector<std::string> out;
  for (const Doc& r : rows) out.push_back(r.pk);
  return out;
}

SortRow row_of(const Doc& d) { return {d.pk, d.doc}; }

OrderItem item(Expr e, OrderDirection dir = OrderDirection::Asc) { return {std::move(e), dir}; }

std::vector<std::string> sorted_pks(std::vector<Doc> rows, const std::vector<OrderItem>& items) {
  sort_by_order_items(rows, items, row_of);
  return pks(rows);
}

TEST(Ordering, OrderByListsSortRowsStably) {
  const std::vector<Doc> mixed = {
      {"null", R"({"a":null})"}, {"two", R"({"a":2})"}, {"ten", R"({"a":"10"})"},
      {"one-five", R"({"a":1.5})"}};
  const std::vector<Doc> grouped = {
      {"r1", R"({"g":"b","n":1})"}, {"r2", R"({"g":"a","n":1})"}, {"r3", R"({"g":"b","n":2})"},
      {"r4", R"({"g":"a","n":1})"}, {"r5", R"({"g":"a","n":3})"}, {"r6", "not json"}};
  struct Row {
    std::string what;
    std::vector<Doc> rows;
    std::vector<OrderItem> items;
    std::vector<std::string> want;
  };
  std::vector<Row> rows;
  rows.push_back({"null, 2, \"10\", 1.5 ascending", mixed, {}, {}});
  rows.back().items.push_back(item(Expr::column("a")));
  rows.back().want = {"null", "one-five", "ten", "two"};
  rows.push_back({"descending puts null last", mixed, {}, {}});
  rows.back().items.push_back(item(Expr::column("a"), OrderDirection::Desc));
  rows.back().want = {"two", "ten", "one-five", "null"};
  rows.push_back({"a missing column keeps input order", grouped, {}, {}});
  rows.back().items.push_back(item(Expr::column("missing")));
  rows.back().want = {"r1", "r2", "r3", "r4", "r5", "r6"};
  rows.push_back({"an expression failing on every row keeps input order", grouped, {}, {}});
  rows.back().items.push_back(item(Expr::Function{"no_such_function", {}}, OrderDirection::Desc));
  rows.back().want = {"r1", "r2", "r3", "r4", "r5", "r6"};
  rows.push_back({"g then n descending; ties keep arrival order", grouped, {}, {}});
  rows.back().items.push_back(item(Expr::column("g")));
  rows.back().items.push_back(item(Expr::column("n"), OrderDirection::Desc));
  rows.back().want = {"r6", "r5", "r2", "r4", "r3", "r1"};
  rows.push_back({"an empty list keeps input order", grouped, {}, {}});
  rows.back().want = {"r1", "r2", "r3", "r4", "r5", "r6"};

  for (const Row& r : rows) EXPECT_EQ(sorted_pks(r.rows, r.items), r.want) << r.what;
}

TEST(Ordering, TieBreakOrdersRowsEqualOnEveryItem) {
  // As for joined rows: equal ORDER BY values fall back to the pk's bytes.
  std::vector<Doc> rows = {{"b|2", R"({"v":1})"}, {"a|9", R"({"v":1})"}, {"c|1", R"({"v":0})"},
                           {"a|10", R"({"v":1})"}};
  const std::vector<OrderItem> items = {item(Expr::column("v"))};
  sort_by_order_items(rows, items, row_of,
                      [](const Doc& a, const Doc& b) { return compare_bytes(a.pk, b.pk); });
  EXPECT_EQ(pks(rows), (std::vector<std::string>{"c|1", "a|10", "a|9", "b|2"}));
}

// Sorting never loses or duplicates a row: the output is a permutation.
void expect_permutation(std::vector<Doc> before, std::vector<Doc> after) {
  ASSERT_EQ(before.size(), after.size());
  auto key = [](const Doc& d) { return d.pk; };
  std::vector<std::string> a, b;
  for (const Doc& d : before) a.push_back(key(d));
  for (const Doc& d : after) b.push_back(key(d));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

TEST(Ordering, MixedNumbersNumericTextsAndNanSortWithoutLosingRows) {
  // No order is asserted: such a column has none. The sort must still end,
  // stay inside its buffers and return every row exactly once.
  std::mt19937 rng(7);
  std::vector<Doc> rows;
  for (int i = 0; i < 5000; ++i) {
    std::string v;
    switch (rng() % 5) {
      case 0: v = std::to_string(rng() % 100); break;
      case 1: v = "\"" + std::to_string(rng() % 100) + "\""; break;
      case 2: v = "\"NaN\""; break;  // reads as a numeric text
      case 3: v = std::to_string((rng() % 1000) / 7.0); break;
      default: v = "null"; break;
    }
    rows.push_back({"r" + std::to_string(i), R"({"a":)" + v + "}"});
  }
  const std::vector<Doc> input = rows;
  // A NaN operand: 0 * 'inf' is NaN on every row that has a number.
  const std::vector<OrderItem> items = {
      item(Expr::column("a")),
      item(Expr::binop(Expr::column("a"), BinOperator::Mul, Expr::string_lit("inf")),
           OrderDirection::Desc)};
  sort_by_order_items(rows, items, row_of);
  expect_permutation(input, rows);
}

TEST(Ordering, OrderByRandomOverManyRowsReturnsEveryRow) {
  std::vector<Doc> rows;
  for (int i = 0; i < 100000; ++i) rows.push_back({"r" + std::to_string(i), "{}"});
  const std::vector<Doc> input = rows;
  const std::vector<OrderItem> items = {item(Expr::Function{"RANDOM", {}})};
  sort_by_order_items(rows, items, row_of);
  expect_permutation(input, rows);
  EXPECT_NE(pks(rows), pks(input));  // 100,000! orders; staying put is no shuffle
}

TEST(StableSort, AnyComparatorYieldsAPermutation) {
  std::mt19937 rng(99);
  struct Named {
    const char* what;
    std::function<bool(std::size_t, std::size_t)> before;
  };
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
      std::sort(order.begin(), order.end());
      std::vector<std::size_t> ids(n);
      std::iota(ids.begin(), ids.end(), std::size_t{0});
      EXPECT_EQ(order, ids) << c.what << " n=" << n;
    }
  }
}

TEST(StableSort, MatchesStdStableSortWithinNLogNComparisons) {
  std::mt19937 rng(5);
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
  EXPECT_EQ(items, (std::vector<std::string>{"fig", "pear", "kiwi", "date", "apple"}));
}

TEST(Ordering, GapFilledRowsSortByNumericBucketWithNonNumbersFirst) {
  std::vector<std::string> rows = {
      R"({"b":30,"id":1})", R"({"b":"x","id":2})", R"({"b":10.5,"id":3})",
      R"(not json)",        R"({"id":5})",         R"({"b":-4,"id":6})",
      R"([1])",             R"({"b":18446744073709551615,"id":8})", R"({"b":10.5,"id":9})"};
  sort_gap_filled_rows(rows, "b");
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"b":"x","id":2})", R"(not json)", R"({"id":5})", R"([1])",
                      R"({"b":-4,"id":6})", R"({"b":10.5,"id":3})", R"({"b":10.5,"id":9})",
                      R"({"b":30,"id":1})", R"({"b":18446744073709551615,"id":8})"}));
}

TEST(Ordering, GapFillBucketsReadOnlyNumbersOfObjects) {
  struct Row {
    std::string json;
    std::optional<double> want;
  };
  const Row rows[] = {
      {R"({"t":5})", 5.0},        {R"({"t":-5})", -5.0},  {R"({"t":2.5})", 2.5},
      {R"({"t":"5"})", std::nullopt}, {R"({"t":null})", std::nullopt},
      {R"({"u":5})", std::nullopt},   {"[5]", std::nullopt}, {"5", std::nullopt},
      {"{", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(gap_fill_bucket(r.json, "t"), r.want) << r.json;
  EXPECT_EQ(compare_gap_fill_buckets(kNaN, 1.0), std::weak_ordering::equivalent);
  EXPECT_EQ(compare_gap_fill_buckets(std::nullopt, -kInf), std::weak_ordering::less);
  EXPECT_EQ(compare_gap_fill_buckets(std::nullopt, std::nullopt), std::weak_ordering::equivalent);
}

}  // namespace
}  // namespace nimbrook::sql
