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

SqlValue N(double x) { return SqlValue::number(x); }
SqlValue T(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue B(bool b) { return SqlValue::boolean(b); }
SqlValue Null() { return SqlValue::null(); }

// Same double, telling -0.0 from 0.0 and matching NaN with NaN.
bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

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
    const std::optional<double> got = T(r.text).to_f64();
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.text;
    if (got) {
      EXPECT_TRUE(same_double(*got, *r.want)) << r.text << " read as " << *got;
    }
  }
}

TEST(SqlValue, NumericViewOfEveryKind) {
  EXPECT_EQ(Null().to_f64(), std::nullopt);
  EXPECT_EQ(B(true).to_f64(), 1.0);
  EXPECT_EQ(B(false).to_f64(), 0.0);
  EXPECT_EQ(N(-2.5).to_f64(), -2.5);
  EXPECT_TRUE(std::isnan(*N(kNaN).to_f64()));
}

TEST(SqlValue, ComparisonFollowsTheLooseTypingRules) {
  using PO = std::partial_ordering;
  struct Row {
    SqlValue a;
    SqlValue b;
    PO want;
  };
  const Row rows[] = {
      {Null(), Null(), PO::equivalent},
      {Null(), N(1), PO::unordered},
      {T(""), Null(), PO::unordered},
      {B(false), B(true), PO::less},
      {B(true), B(true), PO::equivalent},
      {B(true), N(1), PO::unordered},
      {N(0), B(false), PO::unordered},
      {B(true), T("true"), PO::unordered},
      {N(1), N(2), PO::less},
      {N(-0.0), N(0.0), PO::equivalent},
      {N(kNaN), N(kNaN), PO::unordered},
      {N(kNaN), N(1), PO::unordered},
      {N(-kInf), N(-1e308), PO::less},
      {T("10"), N(9), PO::greater},
      {N(9), T("10"), PO::less},
      {T("10"), N(10), PO::equivalent},
      {T(" 10"), N(10), PO::unordered},
      {T("abc"), N(5), PO::unordered},
      {T("nan"), N(5), PO::unordered},
      {T("10"), T("9"), PO::less},
      {T("abc"), T("abd"), PO::less},
      {T("ab"), T("abc"), PO::less},
      {T(""), T(""), PO::equivalent},
      {T("\xc3\xa9"), T("z"), PO::greater},  // bytes compare unsigned: 0xC3 > 'z'
      {T(std::string("a\0b", 3)), T("a"), PO::greater},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.a.cmp_partial(r.b), r.want) << debug_string(r.a) << " vs " << debug_string(r.b);
  }
}

TEST(SqlValue, SortStringIsPositionalShortestDigits) {
  struct Row {
    SqlValue v;
    const char* want;
  };
  const Row rows[] = {
      {Null(), ""},
      {B(true), "true"},
      {B(false), "false"},
      {T("x y"), "x y"},
      {N(3.0), "3"},
      {N(2.5), "2.5"},
      {N(-2.5), "-2.5"},
      {N(-0.0), "-0"},
      {N(0.0), "0"},
      {N(1e21), "1000000000000000000000"},
      {N(1e23), "100000000000000000000000"},  // shortest digits, not the exact binary value
      {N(1e-7), "0.0000001"},
      {N(1.5e-7), "0.00000015"},
      {N(0.1 + 0.2), "0.30000000000000004"},
      {N(123.456), "123.456"},
      {N(9223372036854775808.0), "9223372036854776000"},
      {N(kNaN), "NaN"},
      {N(-kNaN), "NaN"},
      {N(kInf), "inf"},
      {N(-kInf), "-inf"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.v.to_sort_string(), r.want) << debug_string(r.v);
}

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

TEST(SqlValue, TruthinessOfEveryKind) {
  struct Row {
    SqlValue v;
    bool want;
  };
  const Row rows[] = {
      {Null(), false},  {B(false), false}, {B(true), true},    {N(0.0), false},
      {N(-0.0), false}, {N(kNaN), true},   {N(-3), true},      {N(1e-300), true},
      {T(""), false},   {T("0"), true},    {T("false"), true}, {T(" "), true},
  };
  for (const Row& r : rows) EXPECT_EQ(is_truthy(r.v), r.want) << debug_string(r.v);
}

TEST(SqlValue, CopiesAreDeepAndKindsAreKept) {
  SqlValue a = T("abc");
  SqlValue b = a;
  b.as_text() += "d";
  EXPECT_EQ(a.as_text(), "abc");
  EXPECT_EQ(b.as_text(), "abcd");
  EXPECT_EQ(SqlValue().kind(), SqlValue::Kind::Null);
  EXPECT_EQ(B(false).kind(), SqlValue::Kind::Bool);
  EXPECT_EQ(N(0).kind(), SqlValue::Kind::Number);
  EXPECT_EQ(T("").kind(), SqlValue::Kind::Text);
}

TEST(ToLiteral, EveryValueKindBecomesItsLiteral) {
  EXPECT_EQ(to_literal(SqlValue::null()), Expr::null());
  EXPECT_EQ(to_literal(SqlValue::boolean(true)), Expr::boolean(true));
  EXPECT_EQ(to_literal(SqlValue::number(2.5)), Expr::number(2.5));
  EXPECT_EQ(to_literal(SqlValue::text("it's")), Expr::string_lit("it's"));
}

}  // namespace
}  // namespace nimbrook::sql
