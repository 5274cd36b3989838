/*
 * Table tests for the null, boolean, number and text values SQL expressions work on: how text
 * reads as a number, how values compare, their sort text and number formatting, truthiness,
 * copying, and conversion back to a literal Expr. Each test loops over a table of rows, and
 * debug_string names the value in a failing row.
 */
#include "sql/eval/sql_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <limits>
#include <optional>
#include <string>

namespace nimbrook::sql {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SqlValue sv_num(double x) { return SqlValue::number(x); }
SqlValue sv_text(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue sv_bool(bool b) { return SqlValue::boolean(b); }
SqlValue sv_null() { return SqlValue::null(); }

// Same double, telling -0.0 from 0.0 and matching NaN with NaN.
bool same_double(double a, double b) {
  // A NaN matches only another NaN; other values must also share a sign bit, so -0.0 fails against
  // 0.0 even though == holds.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// A number is an optional sign, digits with an optional point and at least one digit, and an
// optional exponent with digits; inf, infinity and nan also read in any case, with a sign.
// Overflow gives a signed infinity and underflow a signed zero, even for huge exponents. Spaces,
// commas, hex, "nan(1)", partial words and non-ASCII digits give no number.
TEST(SqlValue, TextReadsAsNumberOnlyInTheDecimalGrammar) {
  struct Row {
    const char* text;
    std::optional<double> want;
  };
  const Row rows[] = {
      {"12", 12.0},
      {"+5", 5.0},
      {"-5", -5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-.5e1", -5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"1e+2", 100.0},
      {"0012.50", 12.5},
      {"inf", kInf},
      {"Infinity", kInf},
      {"-INF", -kInf},
      {"+iNfInItY", kInf},
      {"NaN", kNaN},
      {"-nan", kNaN},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"123456789e99999999999999999999", kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.000001e-99999999999999999999", 0.0},
      {"0e99999999999", 0.0},
      {"4.9e-324", 4.9e-324},  // the smallest subnormal still reads
      {"", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1,000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"12abc", std::nullopt},
      {"١٢", std::nullopt},  // only ASCII digits
  };
  for (const Row& r : rows) {
    const std::optional<double> got = sv_text(r.text).to_f64();
    // Presence must match before the values are compared, so a missing or unexpected number stops
    // at its row.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.text;
    if (got) {
      EXPECT_TRUE(same_double(*got, *r.want)) << r.text << " read as " << *got;
    }
  }
}

// true reads as 1 and false as 0, null has no number, and NaN stays NaN.
TEST(SqlValue, NumericViewOfEveryKind) {
  EXPECT_EQ(sv_null().to_f64(), std::nullopt);
  EXPECT_EQ(sv_bool(true).to_f64(), 1.0);
  EXPECT_EQ(sv_bool(false).to_f64(), 0.0);
  EXPECT_EQ(sv_num(-2.5).to_f64(), -2.5);
  EXPECT_TRUE(std::isnan(*sv_num(kNaN).to_f64()));
}

// Values of different kinds are unordered, except text against a number, where the text is read by
// the grammar above; text that does not read, or reads as NaN, is unordered. Null equals only
// null. Text against text compares unsigned bytes, so a prefix sorts first and an embedded zero
// byte still counts.
TEST(SqlValue, ComparisonFollowsTheLooseTypingRules) {
  using PO = std::partial_ordering;
  struct Row {
    SqlValue a;
    SqlValue b;
    PO want;
  };
  const Row rows[] = {
      {sv_null(), sv_null(), PO::equivalent},
      {sv_null(), sv_num(1), PO::unordered},
      {sv_text(""), sv_null(), PO::unordered},
      {sv_bool(false), sv_bool(true), PO::less},
      {sv_bool(true), sv_bool(true), PO::equivalent},
      {sv_bool(true), sv_num(1), PO::unordered},
      {sv_num(0), sv_bool(false), PO::unordered},
      {sv_bool(true), sv_text("true"), PO::unordered},
      {sv_num(1), sv_num(2), PO::less},
      {sv_num(-0.0), sv_num(0.0), PO::equivalent},
      {sv_num(kNaN), sv_num(kNaN), PO::unordered},
      {sv_num(kNaN), sv_num(1), PO::unordered},
      {sv_num(-kInf), sv_num(-1e308), PO::less},
      {sv_text("10"), sv_num(9), PO::greater},
      {sv_num(9), sv_text("10"), PO::less},
      {sv_text("10"), sv_num(10), PO::equivalent},
      {sv_text(" 10"), sv_num(10), PO::unordered},
      {sv_text("abc"), sv_num(5), PO::unordered},
      {sv_text("nan"), sv_num(5), PO::unordered},
      {sv_text("10"), sv_text("9"), PO::less},
      {sv_text("abc"), sv_text("abd"), PO::less},
      {sv_text("ab"), sv_text("abc"), PO::less},
      {sv_text(""), sv_text(""), PO::equivalent},
      {sv_text("\xc3\xa9"), sv_text("z"), PO::greater},  // bytes compare unsigned: 0xC3 > 'z'
      {sv_text(std::string("a\0b", 3)), sv_text("a"), PO::greater},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.a.cmp_partial(r.b), r.want) << debug_string(r.a) << " vs " << debug_string(r.b);
  }
}

// Null is empty and integral numbers have no point; -0 keeps its sign and every NaN prints "NaN".
// Numbers are written without an exponent using the shortest digits that read back, so 1e23 prints
// as 1 followed by 23 zeros and 2^63 as 9223372036854776000.
TEST(SqlValue, SortStringIsPositionalShortestDigits) {
  struct Row {
    SqlValue v;
    const char* want;
  };
  const Row rows[] = {
      {sv_null(), ""},
      {sv_bool(true), "true"},
      {sv_bool(false), "false"},
      {sv_text("x y"), "x y"},
      {sv_num(3.0), "3"},
      {sv_num(2.5), "2.5"},
      {sv_num(-2.5), "-2.5"},
      {sv_num(-0.0), "-0"},
      {sv_num(0.0), "0"},
      {sv_num(1e21), "1000000000000000000000"},
      {sv_num(1e23), "100000000000000000000000"},  // shortest digits, not the exact binary value
      {sv_num(1e-7), "0.0000001"},
      {sv_num(1.5e-7), "0.00000015"},
      {sv_num(0.1 + 0.2), "0.30000000000000004"},
      {sv_num(123.456), "123.456"},
      {sv_num(9223372036854775808.0), "9223372036854776000"},
      {sv_num(kNaN), "NaN"},
      {sv_num(-kNaN), "NaN"},
      {sv_num(kInf), "inf"},
      {sv_num(-kInf), "-inf"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.v.to_sort_string(), r.want) << debug_string(r.v);
}

// Unlike the sort text, -0 prints as 0 and integral values up to 2^63 print their exact integer
// digits, so -2^63 prints in full; past 2^63 the sort text is used, giving 18446744073709552000
// for 2^64.
TEST(SqlValue, FormatNumberPrintsIntegralValuesAsIntegers) {
  struct Row {
    double x;
    const char* want;
  };
  const Row rows[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {-12.0, "-12"},
      {2.5, "2.5"},
      {-0.25, "-0.25"},
      {1e18, "1000000000000000000"},
      {-9223372036854775808.0, "-9223372036854775808"},
      // 2^63 saturates to 9223372036854775807, which converts back to 2^63:
      // it prints as the integer it is.
      {9223372036854775808.0, "9223372036854775808"},
      // Beyond 2^63 the text is the sort text: the shortest digits that read
      // back as the value, not its exact binary digits.
      {18446744073709551616.0, "18446744073709552000"},
      {1e19, "10000000000000000000"},
      {-1e19, "-10000000000000000000"},
      {1e25, "10000000000000000000000000"},
      {-1e25, "-10000000000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Row& r : rows) EXPECT_EQ(format_number(r.x), r.want) << r.x;
}

// Only null, false, either zero and empty text are false; NaN is true, and so is any non-empty
// text, including "0", "false" and " ".
TEST(SqlValue, TruthinessOfEveryKind) {
  struct Row {
    SqlValue v;
    bool want;
  };
  const Row rows[] = {
      {sv_null(), false},   {sv_bool(false), false},  {sv_bool(true), true},
      {sv_num(0.0), false}, {sv_num(-0.0), false},    {sv_num(kNaN), true},
      {sv_num(-3), true},   {sv_num(1e-300), true},   {sv_text(""), false},
      {sv_text("0"), true}, {sv_text("false"), true}, {sv_text(" "), true},
  };
  for (const Row& r : rows) EXPECT_EQ(is_truthy(r.v), r.want) << debug_string(r.v);
}

// Appending to the copy's text leaves the original "abc", and a default-constructed value is Null.
TEST(SqlValue, CopiesAreDeepAndKindsAreKept) {
  SqlValue a = sv_text("abc");
  SqlValue b = a;
  b.as_text() += "d";
  EXPECT_EQ(a.as_text(), "abc");
  EXPECT_EQ(b.as_text(), "abcd");
  EXPECT_EQ(SqlValue().kind(), SqlValue::Kind::Null);
  EXPECT_EQ(sv_bool(false).kind(), SqlValue::Kind::Bool);
  EXPECT_EQ(sv_num(0).kind(), SqlValue::Kind::Number);
  EXPECT_EQ(sv_text("").kind(), SqlValue::Kind::Text);
}

// Each kind maps to the matching Expr literal; the quote in "it's" is kept as plain text in the
// literal.
TEST(ToLiteral, EveryValueKindBecomesItsLiteral) {
  EXPECT_EQ(to_literal(SqlValue::null()), Expr::null());
  EXPECT_EQ(to_literal(SqlValue::boolean(true)), Expr::boolean(true));
  EXPECT_EQ(to_literal(SqlValue::number(2.5)), Expr::number(2.5));
  EXPECT_EQ(to_literal(SqlValue::text("it's")), Expr::string_lit("it's"));
}

}  // namespace
}  // namespace nimbrook::sql
