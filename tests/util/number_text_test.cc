/*
 * Checks the number text used for JSON: where format_json_float switches between positional and
 * exponent form, how shortest_decimal splits digits from the exponent, that formatted floats read
 * back through strtod unchanged, and decimal printing of the 64-bit integer extremes.
 */
#include "util/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbrook::util {
namespace {

TEST(NumberText, JsonFloatFollowsThePositionalAndExponentRule) {
  struct Row {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // By these rows, values from 1e-5 up to just below 1e16 are written positionally, with .0 added
  // to whole numbers, while 1e16 and above, or 1e-6 and below, use exponent form; NaN and both
  // infinities become null.
  const Row rows[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {21.5, "21.5"},
      {1.25, "1.25"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1e100, "1e100"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789.0"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(format_json_float(row.value), row.text) << "value " << row.value;
  }
}

TEST(NumberText, ShortestDecimalGivesDigitsAndScientificExponent) {
  struct Row {
    double value;
    bool negative;
    const char* digits;
    int exponent;
  };
  // exponent is the power of ten of the first digit: 21.5 gives digits 215 with exponent 1
  // (2.15e1), and -0.001 gives 1 with exponent -3.
  const Row rows[] = {
      {0.0, false, "0", 0},          {-0.0, true, "0", 0},       {3.0, false, "3", 0},
      {21.5, false, "215", 1},       {-0.001, true, "1", -3},    {1e21, false, "1", 21},
      {1.5e-7, false, "15", -7},     {100.0, false, "1", 2},     {0.1, false, "1", -1},
  };
  for (const Row& row : rows) {
    const ShortestDecimal d = shortest_decimal(row.value);
    EXPECT_EQ(d.negative, row.negative) << row.value;
    EXPECT_EQ(d.digits, row.digits) << row.value;
    EXPECT_EQ(d.exponent, row.exponent) << row.value;
  }
}

TEST(NumberText, JsonFloatTextReadsBackToTheSameDouble) {
  // 9007199254740993.0 is 2^53+1, which rounds to 2^53 as a double; the text need only read back
  // to that double.
  const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0e20, 6.02214076e23, 1e-300, 4.9e-324,
                           123.456e-10, 9007199254740993.0};
  for (double v : values) {
    EXPECT_EQ(std::strtod(format_json_float(v).c_str(), nullptr), v) << v;
  }
}

TEST(NumberText, IntegersPrintInDecimal) {
  std::string out;
  append_u64(out, 18446744073709551615ULL);
  out += ' ';
  append_i64(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "18446744073709551615 -9223372036854775808");
}

}  // namespace
}  // namespace nimbrook::util
