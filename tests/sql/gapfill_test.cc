/*
 * Exercises TIME_BUCKET_GAPFILL from its two entry points: gapfill_interval reads the bucket width
 * from a GROUP BY, and apply_gapfill takes already-grouped rows, that width and the SELECT items,
 * and returns rows with the missing buckets added. The helpers turn JSON texts into
 * GroupOutputRows and back into compact, key-sorted text, so each expectation is a plain list of
 * strings. The cases cover the added rows, the LOCF and INTERPOLATE fills, the inputs that leave
 * rows untouched, steps near the unsigned limit, and the row cap.
 */
#include "sql/exec/gapfill.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sql/parser/parser.h"
#include "util/json_writer.h"

namespace nimbrook::sql {
namespace {

Statement::Select parse_select(const std::string& sql) {
  Result<Statement> parsed = parse_sql(sql);
  EXPECT_TRUE(parsed.has_value()) << sql;
  return parsed->as<Statement::Select>();
}

// Duplicate keys are rejected at parse time, so every fixture row has exactly the members it
// spells out.
std::vector<GroupOutputRow> rows_of(const std::vector<std::string>& objects) {
  std::vector<GroupOutputRow> rows;
  for (const std::string& text : objects) {
    rows.push_back(GroupOutputRow{"pk", *util::parse_json(text, util::DuplicateKeys::Reject)});
  }
  return rows;
}

// Keys are sorted on output, which is why the expectations list "kind" before "l" whatever order
// the input used.
std::vector<std::string> texts_of(const std::vector<GroupOutputRow>& rows) {
  std::vector<std::string> out;
  for (const GroupOutputRow& row : rows) {
    out.push_back(util::write_json(row.object, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  return out;
}

// The bucket item is b, l is filled forward, i is interpolated, and n and kind are copied only
// from existing rows.
constexpr const char* kSelect =
    "SELECT TIME_BUCKET_GAPFILL('1h', ts) AS b, LOCF(AVG(v)) AS l, INTERPOLATE(AVG(v)) AS i, "
    "count(*) AS n, kind FROM t GROUP BY TIME_BUCKET_GAPFILL('1h', ts)";

// A non-numeric text such as 'soon' is skipped in favour of a later call, a fractional literal is
// truncated (2.9 gives 2), and an expression, a column or a missing argument gives no interval.
TEST(GapFill, IntervalComesFromTheFirstCallWithALiteralThatReads) {
  struct Case {
    const char* group_by;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"TIME_BUCKET_GAPFILL('1h', ts)", 3600},
      {"time_bucket_gapfill(7200, ts)", 7200},
      {"TIME_BUCKET_GAPFILL(2.9, ts)", 2},
      {"TIME_BUCKET_GAPFILL(0 - 5, ts)", std::nullopt},  // an operator, not a literal
      {"TIME_BUCKET_GAPFILL('soon', ts), TIME_BUCKET_GAPFILL('2h', ts)", 7200},
      {"kind, TIME_BUCKET_GAPFILL(step, ts)", std::nullopt},
      {"TIME_BUCKET_GAPFILL('1h')", std::nullopt},
      {"TIME_BUCKET('1h', ts)", std::nullopt},
      {"TIME_BUCKET_GAPFILL(0, ts)", 0},
  };
  for (const Case& c : cases) {
    const Statement::Select s = parse_select(std::string("SELECT count(*) FROM t GROUP BY ") + c.group_by);
    EXPECT_EQ(gapfill_interval(*s.group_by), c.want) << c.group_by;
  }
}

// The rows carry buckets 0, 7200 and 14400, so 3600 and 10800 are added as integers, with n null
// and no kind. The row with the text bucket leads unchanged. The null l at 7200 takes 1.0 from the
// left. For i, the null at 7200 is skipped, so the value at 3600 is 1 + 8 × 3600/14400 = 3.0 and
// the value at 10800 is 7.0, while the existing null stays.
TEST(GapFill, MissingBucketsAreGeneratedSortedFilledForwardAndInterpolated) {
  const Statement::Select s = parse_select(kSelect);
  // Out of bucket order, with a row that has no numeric bucket and an
  // existing row whose LOCF value is null.
  Result<std::vector<GroupOutputRow>> filled = apply_gapfill(
      rows_of({R"({"b":14400.0,"i":9.0,"l":9.0,"n":1.0,"kind":"z"})",
               R"({"b":0.0,"i":1.0,"l":1.0,"n":2.0,"kind":"x"})",
               R"({"b":"late","i":5.0,"l":5.0,"n":1.0})",
               R"({"b":7200.0,"i":null,"l":null,"n":1.0,"kind":"y"})"}),
      3600, s.items);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(texts_of(*filled), (std::vector<std::string>{
                                   R"({"b":"late","i":5.0,"l":5.0,"n":1.0})",
                                   R"({"b":0.0,"i":1.0,"kind":"x","l":1.0,"n":2.0})",
                                   R"({"b":3600,"i":3.0,"l":1.0,"n":null})",
                                   R"({"b":7200.0,"i":null,"kind":"y","l":1.0,"n":1.0})",
                                   R"({"b":10800,"i":7.0,"l":1.0,"n":null})",
                                   R"({"b":14400.0,"i":9.0,"kind":"z","l":9.0,"n":1.0})",
                               }));
}

// No earlier non-null i exists, so the bucket at 3600 stays null rather than copying 4.0.
TEST(GapFill, InterpolationNeedsANeighbourOnBothSides) {
  const Statement::Select s = parse_select(kSelect);
  Result<std::vector<GroupOutputRow>> filled =
      apply_gapfill(rows_of({R"({"b":0.0,"i":null})", R"({"b":7200.0,"i":4.0})"}), 3600, s.items);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(texts_of(*filled)[1], R"({"b":3600,"i":null,"l":null,"n":null})");
}

// An interval of 0, a b item that is plain TIME_BUCKET, or buckets that are not numbers each leave
// the rows as given, including their unsorted order.
TEST(GapFill, RowsStayAsTheyAreWithoutABucketItemNumericBucketsOrInterval) {
  const std::vector<std::string> objects = {R"({"b":7200.0})", R"({"b":0.0})"};
  const Statement::Select gapfilled = parse_select(kSelect);
  const Statement::Select plain =
      parse_select("SELECT TIME_BUCKET('1h', ts) AS b FROM t GROUP BY TIME_BUCKET_GAPFILL('1h', ts)");
  EXPECT_EQ(texts_of(*apply_gapfill(rows_of(objects), 0, gapfilled.items)), objects);
  EXPECT_EQ(texts_of(*apply_gapfill(rows_of(objects), 3600, plain.items)), objects);
  const std::vector<std::string> no_numbers = {R"({"b":"x"})", R"({"b":null})"};
  EXPECT_EQ(texts_of(*apply_gapfill(rows_of(no_numbers), 3600, gapfilled.items)), no_numbers);
}

// After 2^63, the next step would reach 2^64 and wrap, so only one row is added.
TEST(GapFill, StepsEndBeforePassingTheLargestUnsignedValue) {
  const Statement::Select s = parse_select("SELECT TIME_BUCKET_GAPFILL('1h', ts) AS b FROM t GROUP BY b");
  std::vector<GroupOutputRow> rows = rows_of({R"({"b":0})", R"({"b":18446744073709551615})"});
  Result<std::vector<GroupOutputRow>> filled =
      apply_gapfill(std::move(rows), std::uint64_t{1} << 63, s.items);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(texts_of(*filled), (std::vector<std::string>{R"({"b":0})", R"({"b":9223372036854775808})",
                                                         R"({"b":18446744073709551615})"}));
}

// At 3600 per step, 3.6e12 needs 1e9 new rows and 1.8e19 far more, so both exceed the 1000000 cap.
TEST(GapFill, AnOutlierBucketFailsInsteadOfGeneratingBillionsOfRows) {
  const Statement::Select s = parse_select(kSelect);
  for (const char* far : {R"({"b":3600000000000.0})", R"({"b":1.8e19})"}) {
    Result<std::vector<GroupOutputRow>> filled =
        apply_gapfill(rows_of({R"({"b":0.0})", far}), 3600, s.items);
    ASSERT_FALSE(filled.has_value()) << far;
    EXPECT_EQ(filled.error().to_string(),
              "sql execution error: TIME_BUCKET_GAPFILL would generate more than 1000000 rows; "
              "use a larger interval or a narrower time range");
  }
}

}  // namespace
}  // namespace nimbrook::sql
