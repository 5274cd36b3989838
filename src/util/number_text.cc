/*
 * Builds number text that does not depend on the locale. shortest_decimal() splits std::to_chars
 * scientific output into sign, digit string and exponent. append_finite_float() lays those parts
 * out either positionally or as d.ddde<exp>. The JSON form first maps non-finite values to null,
 * and integers go straight through to_chars.
 */
#include "util/number_text.h"

#include <cassert>
#include <charconv>
#include <cmath>

namespace nimbrook::util {

ShortestDecimal shortest_decimal(double value) {
  assert(std::isfinite(value));
  // Scientific form with no precision gives the shortest round-trip digits:
  // "[-]d[.ddd]e±XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  assert(res.ec == std::errc());
  const char* end = res.ptr;
  ShortestDecimal out;
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  // The decimal point is dropped: 1234.5 prints as "1.2345e+03", giving digits "12345" and
  // exponent 3.
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') out.digits.push_back(*p);
  }
  assert(p != end);
  ++p;  // 'e'
  if (*p == '+') ++p;
  std::from_chars(p, end, out.exponent);
  // Enforces the ShortestDecimal rule that zero has exponent 0.
  if (out.digits == "0") out.exponent = 0;
  return out;
}

void append_finite_float(std::string& out, double value, int min_positional_exponent) {
  const ShortestDecimal d = shortest_decimal(value);
  const int len = static_cast<int>(d.digits.size());
  if (d.negative) out.push_back('-');
  if (d.exponent >= min_positional_exponent && d.exponent < 16) {
    // For 0.0015 (digits "15", exponent -3) this gives "0." + "00" + "15".
    if (d.exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
      out += d.digits;
    } else if (len <= d.exponent + 1) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.exponent + 1 - len), '0');
      out += ".0";
    } else {
      // For 1234.5, int_len is 4, giving "1234" + "." + "5".
      const auto int_len = static_cast<std::size_t>(d.exponent + 1);
      out.append(d.digits, 0, int_len);
      out.push_back('.');
      out.append(d.digits, int_len);
    }
    return;
  }
  // For 1.5e-7 this gives "1.5e-7". std::to_string writes no plus sign, and a minus only for
  // negative exponents.
  out.push_back(d.digits[0]);
  if (len > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out += std::to_string(d.exponent);
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_finite_float(out, value, -5);
}

std::string format_json_float(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

void append_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  // A 24-byte buffer holds the longest 64-bit text, with its sign or 20 digits. to_chars does not
  // terminate the text, so only [buf, ptr) is appended.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void append_i64(std::string& out, std::int64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

}  // namespace nimbrook::util
