#include "util/float_convert.h"

#include <cmath>
#include <limits>

namespace nimbrook::util {

namespace {
// 2^63 and 2^64 are exact doubles; every double strictly inside the bounds
// below truncates to a representable integer, so the cast there is defined.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kTwoPow31 = 2147483648.0;
}  // namespace

std::int64_t trunc_to_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (x <= -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::uint64_t trunc_to_u64(double x) {
  if (!(x > 0.0)) return 0;  // NaN, zeros and negatives
  if (x >= kTwoPow64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::int32_t trunc_to_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kTwoPow31) return std::numeric_limits<std::int32_t>::max();
  if (x <= -kTwoPow31) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

}  // namespace nimbrook::util
