/*
 * Checks trunc_to_i64, trunc_to_u64 and trunc_to_i32 against tables of edge inputs: each truncates
 * toward zero, clamps values beyond its range and infinities to the type's limits, gives zero for
 * NaN, and the unsigned form also gives zero for negatives.
 */
#include "util/float_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace nimbrook::util {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

TEST(FloatConvert, SignedTruncationSaturatesAndMapsNanToZero) {
  struct Row {
    double in;
    std::int64_t want;
  };
  const Row rows[] = {
      {0.0, 0},
      {-0.0, 0},
      {12.9, 12},
      {-12.9, -12},
      {-0.5, 0},
      {9007199254740993.0, 9007199254740992},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {9223372036854775808.0, kI64Max},              // 2^63
      {1e300, kI64Max},
      {kInf, kI64Max},
      {-9223372036854775808.0, kI64Min},  // -2^63 is exact
      {-1e300, kI64Min},
      {-kInf, kI64Min},
      {kNaN, 0},
      {-kNaN, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(trunc_to_i64(r.in), r.want) << r.in;
}

TEST(FloatConvert, UnsignedTruncationClampsNegativesAndNanToZero) {
  struct Row {
    double in;
    std::uint64_t want;
  };
  const Row rows[] = {
      {0.0, 0},          {-0.0, 0},
      {-0.9, 0},         {-5.0, 0},
      {-kInf, 0},        {kNaN, 0},
      {7.99, 7},         {9223372036854775808.0, 9223372036854775808ULL},
      {18446744073709549568.0, 18446744073709549568ULL},  // largest below 2^64
      {18446744073709551616.0, kU64Max},                  // 2^64
      {kInf, kU64Max},
  };
  for (const Row& r : rows) EXPECT_EQ(trunc_to_u64(r.in), r.want) << r.in;
}

TEST(FloatConvert, ThirtyTwoBitTruncationSaturates) {
  struct Row {
    double in;
    std::int32_t want;
  };
  const Row rows[] = {
      {2.7, 2},           {-2.7, -2},         {2147483647.9, kI32Max},
      {2147483648.0, kI32Max}, {1e20, kI32Max}, {-2147483648.0, kI32Min},
      {-2147483649.5, kI32Min}, {-kInf, kI32Min}, {kNaN, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(trunc_to_i32(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace nimbrook::util
