/*
 * Tests the SQL aggregate accumulators: values are added one at a time, and result() folds them,
 * taking a separator that string_agg uses. The numeric kinds read numbers, booleans and numeric
 * texts and skip everything else, while count counts non-null values, or rows through add_row. The
 * first and last accumulators choose a value by a numeric time. aggregate_kind maps names to
 * kinds, ignoring case and accepting aliases.
 */
#include "sql/exec/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nimbrook::sql {
namespace {

constexpr double kAggNaN = std::numeric_limits<double>::quiet_NaN();

SqlValue agg_number(double x) { return SqlValue::number(x); }
SqlValue agg_text(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue agg_bool(bool b) { return SqlValue::boolean(b); }
const SqlValue kAggNull;

// Structural equality, with NaN equal to NaN.
bool same(const SqlValue& a, const SqlValue& b) {
  // NaN never equals itself under ==, so an expected NaN would fail a plain comparison; a NaN
  // result against a non-NaN expectation still compares unequal.
  if (a.is_number() && b.is_number() && std::isnan(a.as_number())) return std::isnan(b.as_number());
  return a == b;
}

SqlValue run_aggregate(AggregateKind kind, const std::vector<SqlValue>& values,
                   std::string_view separator = ",") {
  AggregateAccumulator acc(kind);
  for (const SqlValue& v : values) acc.add(v);
  return acc.result(separator);
}

TEST(Aggregate, EachKindFoldsItsNumericOrTextValues) {
  using K = AggregateKind;
  struct Case {
    const char* what;
    AggregateKind kind;
    std::vector<SqlValue> values;
    SqlValue want;
  };
  // Sum counts true as 1 and "2.5" as 2.5, giving 1 + 2.5 + 1 = 4.5; with nothing numeric, sum,
  // avg and variance give NULL while count gives 0. For 1..4 the mean is 2.5 and the squared
  // deviations sum to 5, so the population variance is 5/4 = 1.25 and the sample variance 5/3; a
  // single value has sample deviation 0, not NULL.
  const Case cases[] = {
      {"sum skips null and non-numeric text", K::Sum, {agg_number(10), kAggNull, agg_text("abc")}, agg_number(10)},
      {"sum reads booleans and numeric texts", K::Sum, {agg_bool(true), agg_text("2.5"), agg_number(1)}, agg_number(4.5)},
      {"sum of nothing numeric", K::Sum, {kAggNull, agg_text("x")}, kAggNull},
      {"avg divides by the numeric count", K::Avg, {agg_number(10), kAggNull, agg_text("abc")}, agg_number(10)},
      {"avg of nothing", K::Avg, {}, kAggNull},
      {"min compares texts as numbers", K::Min, {agg_text("2"), agg_number(10)}, agg_number(2)},
      {"max", K::Max, {agg_number(-1), agg_text("7"), agg_bool(true)}, agg_number(7)},
      {"min passes over NaN", K::Min, {agg_number(kAggNaN), agg_number(3), agg_number(1)}, agg_number(1)},
      {"max of NaN alone", K::Max, {agg_number(kAggNaN)}, agg_number(kAggNaN)},
      {"count counts every non-null value", K::Count, {agg_number(10), kAggNull, agg_text("abc")}, agg_number(2)},
      {"count of nothing", K::Count, {}, agg_number(0)},
      {"variance of 1..4", K::VarPop, {agg_number(1), agg_number(2), agg_number(3), agg_number(4)}, agg_number(1.25)},
      {"sample variance of 1..4", K::VarSamp, {agg_number(1), agg_number(2), agg_number(3), agg_number(4)}, agg_number(5.0 / 3.0)},
      {"population deviation", K::StddevPop, {agg_number(1), agg_number(2), agg_number(3), agg_number(4)}, agg_number(std::sqrt(1.25))},
      {"sample deviation", K::StddevSamp, {agg_number(1), agg_number(2), agg_number(3), agg_number(4)}, agg_number(std::sqrt(5.0 / 3.0))},
      {"deviation of one value", K::StddevSamp, {agg_number(7)}, agg_number(0)},
      {"variance of nothing numeric", K::VarPop, {agg_text("x")}, kAggNull},
      {"string_agg joins non-null texts", K::StringAgg, {agg_text("a"), kAggNull, agg_number(2), agg_bool(false)},
       agg_text("a,2,false")},
      {"string_agg of nulls", K::StringAgg, {kAggNull, kAggNull}, kAggNull},
  };
  for (const Case& c : cases) {
    const SqlValue got = run_aggregate(c.kind, c.values);
    EXPECT_TRUE(same(got, c.want)) << c.what << ": got " << debug_string(got);
  }
  // Only string_agg uses the separator; here "-" joins "a" and "b", and the NULL is skipped.
  EXPECT_EQ(run_aggregate(K::StringAgg, {agg_text("a"), kAggNull, agg_text("b")}, "-"), agg_text("a-b"));
}

TEST(Aggregate, CountOfRowsCountsNullRowsToo) {
  AggregateAccumulator acc(AggregateKind::Count);
  // add_row counts a row without any value, so rows whose value would be NULL are counted too.
  acc.add_row();
  acc.add_row();
  EXPECT_EQ(acc.result(","), agg_number(2));
}

TEST(Aggregate, ApproxCountDistinctSketchesTheTextForms) {
  // Adds 0..n-1, as texts or as numbers, `repeats` times with a NULL after each pass; neither the
  // duplicates nor the NULLs may change the estimate.
  const auto count_of = [](int n, bool as_text, int repeats) {
    AggregateAccumulator acc(AggregateKind::ApproxCountDistinct);
    for (int r = 0; r < repeats; ++r) {
      for (int i = 0; i < n; ++i) acc.add(as_text ? agg_text(std::to_string(i)) : agg_number(i));
      acc.add(kAggNull);
    }
    return acc.result(",");
  };
  EXPECT_EQ(count_of(0, true, 1), agg_number(0));
  // The count is an estimate: 100 distinct texts give 107 and 1000 give 1210, and these exact
  // figures hold the sketch's output fixed.
  EXPECT_EQ(count_of(100, true, 1), agg_number(107));
  EXPECT_EQ(count_of(100, false, 3), agg_number(107));  // numbers sketch as their texts; repeats change nothing
  EXPECT_EQ(count_of(1000, true, 1), agg_number(1210));
}

TEST(Aggregate, FirstAndLastKeepTheEarlierRowOnTiesAndIgnoreNonNumericTimes) {
  struct Row {
    SqlValue value;
    SqlValue ts;
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    SqlValue first;
    SqlValue last;
  };
  // Times compare as numbers, texts are parsed, and NULL or non-numeric times are skipped; a tie
  // at 5 keeps "a" as first, and since comparisons with NaN are false, a NaN time held first is
  // never replaced and a later NaN never wins.
  const Case cases[] = {
      {"no rows", {}, kAggNull, kAggNull},
      {"ties keep the earlier row", {{agg_text("a"), agg_number(5)}, {agg_text("b"), agg_number(5)}, {agg_text("c"), agg_number(9)}}, agg_text("a"), agg_text("c")},
      {"text times read as numbers; others are ignored",
       {{agg_text("a"), agg_text("soon")}, {agg_text("b"), agg_text("3")}, {agg_text("c"), kAggNull}, {agg_text("d"), agg_number(1)}}, agg_text("d"), agg_text("b")},
      {"no numeric time at all", {{agg_text("a"), agg_text("x")}}, kAggNull, kAggNull},
      {"a NaN held first stays", {{agg_text("nan"), agg_number(kAggNaN)}, {agg_text("b"), agg_number(1)}}, agg_text("nan"), agg_text("nan")},
      {"a later NaN never replaces", {{agg_text("a"), agg_number(1)}, {agg_text("nan"), agg_number(kAggNaN)}}, agg_text("a"), agg_text("a")},
      {"the value comes back unchanged", {{agg_number(2.5), agg_number(0)}, {agg_bool(true), agg_number(1)}}, agg_number(2.5), agg_bool(true)},
  };
  for (const Case& c : cases) {
    FirstAccumulator first;
    LastAccumulator last;
    for (const Row& r : c.rows) {
      first.accumulate(r.value, r.ts);
      last.accumulate(r.value, r.ts);
    }
    EXPECT_EQ(first.result(), c.first) << c.what;
    EXPECT_EQ(last.result(), c.last) << c.what;
  }
}

TEST(Aggregate, KindsAreTheSixteenNamesInAnyCase) {
  using K = AggregateKind;
  // Matching ignores case, and aliases map to existing kinds: "variance" to population variance,
  // "stddev" to sample deviation and "group_concat" to string_agg; unknown names give nullopt.
  EXPECT_EQ(aggregate_kind("sum"), K::Sum);
  EXPECT_EQ(aggregate_kind("Count"), K::Count);
  EXPECT_EQ(aggregate_kind("VARIANCE"), K::VarPop);
  EXPECT_EQ(aggregate_kind("stddev"), K::StddevSamp);
  EXPECT_EQ(aggregate_kind("group_concat"), K::StringAgg);
  EXPECT_EQ(aggregate_kind("approx_count_distinct"), K::ApproxCountDistinct);
  EXPECT_EQ(aggregate_kind("count_distinct"), std::nullopt);
  EXPECT_EQ(aggregate_kind("median"), std::nullopt);
}

}  // namespace
}  // namespace nimbrook::sql
