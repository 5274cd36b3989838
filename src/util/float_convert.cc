#include "util/float_convert.h"

#include <cmath>
#include <limits>

namespace nimbrook::util {

namespace {
// 2^63 and 2^64 are exact doubles; 2^63 - 1 and 2^64 - 1 are not.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kTwoPow31 = 2147483648.0;
}  // namespace

std::int64_t truncate_to_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (x < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  // Now -2^63 <= x < 2^63, so the truncated value is representable.
  return static_cast<std::int64_t>(x);
}

std::uint64_t truncate_to_u64(double x) {
  if (!(x > 0.0)) return 0;  // NaN, zeros and negatives
  if (x >= kTwoPow64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::int32_t truncate_to_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kTwoPow31) return std::numeric_limits<std::int32_t>::max();
  // -2147483648.9 still truncates into range; -2147483649 does not.
  if (x <= -kTwoPow31 - 1.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

}  // namespace nimbrook::util
