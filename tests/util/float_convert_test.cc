#include "util/float_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace nimbrook::util {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();

TEST(FloatConvert, SignedTruncatesTowardZeroAndSaturates) {
  struct Row { double in; std::int64_t out; };
  const Row rows[] = {
      {0.0, 0}, {-0.0, 0}, {12.9, 12}, {-12.9, -12}, {0.5, 0}, {-0.5, 0},
      {kNan, 0}, {-kNan, 0}, {kInf, kI64Max}, {-kInf, kI64Min},
      {9223372036854775808.0, kI64Max}, {1e300, kI64Max},
      {-9223372036854775808.0, kI64Min}, {-1e300, kI64Min},
      {9223372036854774784.0, 9223372036854774784LL},  // largest double below 2^63
  };
  for (const auto& row : rows) EXPECT_EQ(truncate_to_i64(row.in), row.out) << row.in;
}

TEST(FloatConvert, UnsignedMapsNegativesToZeroAndSaturates) {
  struct Row { double in; std::uint64_t out; };
  const Row rows[] = {
      {0.0, 0}, {-5.0, 0}, {-0.9, 0}, {kNan, 0}, {-kInf, 0}, {7.99, 7},
      {kInf, kU64Max}, {18446744073709551616.0, kU64Max}, {1e30, kU64Max},
      {18446744073709549568.0, 18446744073709549568ULL},  // largest double below 2^64
      {9223372036854775808.0, 9223372036854775808ULL},
  };
  for (const auto& row : rows) EXPECT_EQ(truncate_to_u64(row.in), row.out) << row.in;
}

TEST(FloatConvert, ThirtyTwoBitTruncatesAndSaturates) {
  struct Row { double in; std::int32_t out; };
  const Row rows[] = {
      {2.9, 2}, {-2.9, -2}, {kNan, 0}, {2147483647.9, kI32Max},
      {2147483648.0, kI32Max}, {1e20, kI32Max}, {-2147483648.9, kI32Min},
      {-2147483649.0, kI32Min}, {-kInf, kI32Min}, {kInf, kI32Max},
  };
  for (const auto& row : rows) EXPECT_EQ(truncate_to_i32(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace nimbrook::util
