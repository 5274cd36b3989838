// Float-to-integer conversions written by hand. A plain cast of NaN or of a
// double outside the target's range is undefined behaviour, so every place
// that turns a 64-bit float into an integer goes through one of these.
// Each truncates toward zero, saturates at the target's bounds and maps NaN
// to 0.
#pragma once

#include <cstdint>

namespace nimbrook::util {

// Truncated signed: toward zero, saturating at INT64_MIN / INT64_MAX.
std::int64_t truncate_to_i64(double x);

// Truncated unsigned: toward zero; negative values and NaN give 0, values at
// or above 2^64 give UINT64_MAX.
std::uint64_t truncate_to_u64(double x);

// Truncated to 32 bits: toward zero, saturating at INT32_MIN / INT32_MAX.
std::int32_t truncate_to_i32(double x);

}  // namespace nimbrook::util
