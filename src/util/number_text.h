// Text forms of numbers that are not locale-dependent. Every form is built on
// the shortest decimal digits that read back to the same double
// (std::to_chars), so a printed float always parses to the value it came from.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrook::util {

// The shortest round-trip decimal form of a finite double:
//   value = (negative ? -1 : 1) × d1.d2d3… × 10^exponent
// `digits` holds d1 d2 … without leading or trailing zeros, except that zero
// is the single digit "0" with exponent 0 (its sign is kept in `negative`).
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// REQUIRES: `value` is finite.
ShortestDecimal shortest_decimal(double value);

// Appends a finite `value` in the shared float form: positional when
// `min_positional_exponent` <= exponent < 16, with ".0" appended when the
// value is integral; otherwise d1[.d2…]e<exponent> without a plus sign.
// REQUIRES: `value` is finite.
void append_finite_float(std::string& out, double value, int min_positional_exponent);

// The JSON text of a float:
//  - NaN and ±infinity: "null";
//  - positional when -5 <= exponent < 16, with ".0" appended when the value
//    is integral (3 → "3.0", 1e15 → "1000000000000000.0", 1e-5 → "0.00001");
//  - otherwise d1[.d2…]e<exponent> without a plus sign (1e16 → "1e16",
//    1.5e-7 → "1.5e-7");
//  - negative zero is "-0.0".
std::string format_json_float(double value);
// Appends the same text to `out`.
void append_json_float(std::string& out, double value);

// Decimal integer texts.
void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

}  // namespace nimbrook::util
