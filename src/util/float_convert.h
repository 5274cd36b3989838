// Float -> integer conversions, written by hand. A plain cast of NaN or of a
// double outside the target's range is undefined behaviour, so every place
// that truncates or saturates a float goes through one of these.
#pragma once

#include <cstdint>

namespace nimbrook::util {

// Truncates toward zero to a signed 64-bit integer, saturating at the
// integer's bounds; NaN gives 0.
std::int64_t trunc_to_i64(double x);

// Truncates toward zero to an unsigned 64-bit integer, saturating at the
// upper bound; negative values and NaN give 0.
std::uint64_t trunc_to_u64(double x);

// Truncates toward zero to a signed 32-bit integer, saturating at the
// integer's bounds; NaN gives 0.
std::int32_t trunc_to_i32(double x);

}  // namespace nimbrook::util
