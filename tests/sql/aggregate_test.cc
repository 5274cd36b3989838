#include "sql/exec/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nimbrook::sql {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SqlValue N(double x) { return SqlValue::number(x); }
SqlValue T(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue B(bool b) { return SqlValue::boolean(b); }
const SqlValue kNull;

// Structural equality, with NaN equal to NaN.
bool same(const SqlValue& a, const SqlValue& b) {
  if (a.is_number() && b.is_number() && std::isnan(a.as_number())) return std::isnan(b.as_number());
  return a == b;
}

SqlValue aggregate(AggregateKind kind, const std::vector<SqlValue>& values,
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
  const Case cases[] = {
      {"sum skips null and non-numeric text", K::Sum, {N(10), kNull, T("abc")}, N(10)},
      {"sum reads booleans and numeric texts", K::Sum, {B(true), T("2.5"), N(1)}, N(4.5)},
      {"sum of nothing numeric", K::Sum, {kNull, T("x")}, kNull},
      {"avg divides by the numeric count", K::Avg, {N(10), kNull, T("abc")}, N(10)},
      {"avg of nothing", K::Avg, {}, kNull},
      {"min compares texts as numbers", K::Min, {T("2"), N(10)}, N(2)},
      {"max", K::Max, {N(-1), T("7"), B(true)}, N(7)},
      {"min passes over NaN", K::Min, {N(kNaN), N(3), N(1)}, N(1)},
      {"max of NaN alone", K::Max, {N(kNaN)}, N(kNaN)},
      {"count counts every non-null value", K::Count, {N(10), kNull, T("abc")}, N(2)},
      {"count of nothing", K::Count, {}, N(0)},
      {"variance of 1..4", K::VarPop, {N(1), N(2), N(3), N(4)}, N(1.25)},
      {"sample variance of 1..4", K::VarSamp, {N(1), N(2), N(3), N(4)}, N(5.0 / 3.0)},
      {"population deviation", K::StddevPop, {N(1), N(2), N(3), N(4)}, N(std::sqrt(1.25))},
      {"sample deviation", K::StddevSamp, {N(1), N(2), N(3), N(4)}, N(std::sqrt(5.0 / 3.0))},
      {"deviation of one value", K::StddevSamp, {N(7)}, N(0)},
      {"variance of nothing numeric", K::VarPop, {T("x")}, kNull},
      {"string_agg joins non-null texts", K::StringAgg, {T("a"), kNull, N(2), B(false)},
       T("a,2,false")},
      {"string_agg of nulls", K::StringAgg, {kNull, kNull}, kNull},
  };
  for (const Case& c : cases) {
    const SqlValue got = aggregate(c.kind, c.values);
    EXPECT_TRUE(same(got, c.want)) << c.what << ": got " << debug_string(got);
  }
  EXPECT_EQ(aggregate(K::StringAgg, {T("a"), kNull, T("b")}, "-"), T("a-b"));
}

TEST(Aggregate, CountOfRowsCountsNullRowsToo) {
  AggregateAccumulator acc(AggregateKind::Count);
  acc.add_row();
  acc.add_row();
  EXPECT_EQ(acc.result(","), N(2));
}

TEST(Aggregate, ApproxCountDistinctSketchesTheTextForms) {
  const auto count_of = [](int n, bool as_text, int repeats) {
    AggregateAccumulator acc(AggregateKind::ApproxCountDistinct);
    for (int r = 0; r < repeats; ++r) {
      for (int i = 0; i < n; ++i) acc.add(as_text ? T(std::to_string(i)) : N(i));
      acc.add(kNull);
    }
    return acc.result(",");
  };
  EXPECT_EQ(count_of(0, true, 1), N(0));
  EXPECT_EQ(count_of(100, true, 1), N(107));
  EXPECT_EQ(count_of(100, false, 3), N(107));  // numbers sketch as their texts; repeats change nothing
  EXPECT_EQ(count_of(1000, true, 1), N(1210));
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
  const Case cases[] = {
      {"no rows", {}, kNull, kNull},
      {"ties keep the earlier row", {{T("a"), N(5)}, {T("b"), N(5)}, {T("c"), N(9)}}, T("a"), T("c")},
      {"text times read as numbers; others are ignored",
       {{T("a"), T("soon")}, {T("b"), T("3")}, {T("c"), kNull}, {T("d"), N(1)}}, T("d"), T("b")},
      {"no numeric time at all", {{T("a"), T("x")}}, kNull, kNull},
      {"a NaN held first stays", {{T("nan"), N(kNaN)}, {T("b"), N(1)}}, T("nan"), T("nan")},
      {"a later NaN never replaces", {{T("a"), N(1)}, {T("nan"), N(kNaN)}}, T("a"), T("a")},
      {"the value comes back unchanged", {{N(2.5), N(0)}, {B(true), N(1)}}, N(2.5), B(true)},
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
