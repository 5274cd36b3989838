#include "sql/eval/sql_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <system_error>

#include "sql/parser/ascii_case.h"
#include "util/float_convert.h"
#include "util/number_text.h"

namespace nimbrook::sql {

namespace {

bool is_number_digit(char c) { return c >= '0' && c <= '9'; }

// Shortest round-trip digits written positionally: never an exponent, no
// fraction when integral ("1e21" is "1" and 21 zeros, 1e-7 is "0.0000001").
std::string positional_shortest(double x) {
  const util::ShortestDecimal d = util::shortest_decimal(x);
  const int k = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  if (d.exponent >= k - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent - (k - 1)), '0');
  } else if (d.exponent >= 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exponent) + 1);
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.exponent) + 1);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string number_sort_string(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return positional_shortest(x);
}

}  // namespace

std::optional<double> parse_sql_number(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const std::string_view body = s.substr(i);
  if (equals_ignore_ascii_case(body, "inf") || equals_ignore_ascii_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_ascii_case(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }

  // Mantissa: digits [. digits] with at least one digit in all. Track the
  // decimal magnitude of the first significant digit so that a value the
  // parser reports out of range can be told apart as overflow or underflow.
  std::size_t digits = 0;
  bool seen_significant = false;
  std::int64_t magnitude = 0;  // power of ten of the first significant digit
  std::int64_t int_digits_after_first = -1;
  while (i < s.size() && is_number_digit(s[i])) {
    if (s[i] != '0') seen_significant = true;
    if (seen_significant) ++int_digits_after_first;
    ++digits;
    ++i;
  }
  if (seen_significant) magnitude = int_digits_after_first;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::int64_t position = 0;
    while (i < s.size() && is_number_digit(s[i])) {
      --position;
      if (!seen_significant && s[i] != '0') {
        seen_significant = true;
        magnitude = position;
      }
      ++digits;
      ++i;
    }
  }
  if (digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < s.size() && is_number_digit(s[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  // from_chars refuses a leading '+'; the sign is applied here instead.
  const std::size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  double value = 0.0;
  auto r = std::from_chars(s.data() + start, s.data() + s.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    value = (seen_significant && magnitude + exponent > 0)
                ? std::numeric_limits<double>::infinity()
                : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;  // unreachable after the grammar check above
  }
  return negative ? -value : value;
}

std::optional<double> SqlValue::to_f64() const {
  switch (kind()) {
    case Kind::Null:
      return std::nullopt;
    case Kind::Bool:
      return as_bool() ? 1.0 : 0.0;
    case Kind::Number:
      return as_number();
    case Kind::Text:
      return parse_sql_number(as_text());
  }
  return std::nullopt;
}

namespace {

std::partial_ordering compare_numbers(double a, double b) {
  return a <=> b;  // unordered when either is NaN
}

std::partial_ordering compare_byte_strings(std::string_view a, std::string_view b) {
  // string_view compares as unsigned char through char_traits<char>.
  const int c = a.compare(b);
  if (c < 0) return std::partial_ordering::less;
  if (c > 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

}  // namespace

std::partial_ordering SqlValue::cmp_partial(const SqlValue& other) const {
  const Kind a = kind();
  const Kind b = other.kind();
  if (a == Kind::Null && b == Kind::Null) return std::partial_ordering::equivalent;
  if (a == Kind::Null || b == Kind::Null) return std::partial_ordering::unordered;
  if (a == Kind::Bool && b == Kind::Bool) return as_bool() <=> other.as_bool();
  if (a == Kind::Bool || b == Kind::Bool) return std::partial_ordering::unordered;
  if (a == Kind::Number && b == Kind::Number) {
    return compare_numbers(as_number(), other.as_number());
  }
  if (a == Kind::Text && b == Kind::Text) return compare_byte_strings(as_text(), other.as_text());
  // One text, one number: the text is read as a number and keeps its side.
  const std::optional<double> x = to_f64();
  const std::optional<double> y = other.to_f64();
  if (!x || !y) return std::partial_ordering::unordered;
  return compare_numbers(*x, *y);
}

std::string SqlValue::to_sort_string() const {
  switch (kind()) {
    case Kind::Null:
      return {};
    case Kind::Bool:
      return as_bool() ? "true" : "false";
    case Kind::Number:
      return number_sort_string(as_number());
    case Kind::Text:
      return as_text();
  }
  return {};
}

bool is_truthy(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValue::Kind::Null:
      return false;
    case SqlValue::Kind::Bool:
      return v.as_bool();
    case SqlValue::Kind::Number:
      return v.as_number() != 0.0;  // NaN != 0 holds, so NaN is true
    case SqlValue::Kind::Text:
      return !v.as_text().empty();
  }
  return false;
}

std::string format_number(double x) {
  // The integral values whose saturated 64-bit truncation converts back to
  // themselves; 2^63 is one of them (INT64_MAX rounds up to it) and prints
  // as the integer it is, not as the saturated one.
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (x >= -kTwoPow63 && x <= kTwoPow63 && std::trunc(x) == x) {
    if (x < 0) return std::to_string(util::trunc_to_i64(x));
    return std::to_string(static_cast<std::uint64_t>(x));  // -0.0 prints "0"
  }
  return number_sort_string(x);
}

std::string debug_string(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValue::Kind::Null:
      return "NULL";
    case SqlValue::Kind::Bool:
      return v.as_bool() ? "TRUE" : "FALSE";
    case SqlValue::Kind::Number:
      return number_sort_string(v.as_number());
    case SqlValue::Kind::Text:
      return "'" + v.as_text() + "'";
  }
  return {};
}

Expr to_literal(const SqlValue& value) {
  switch (value.kind()) {
    case SqlValue::Kind::Null: return Expr::null();
    case SqlValue::Kind::Bool: return Expr::boolean(value.as_bool());
    case SqlValue::Kind::Number: return Expr::number(value.as_number());
    case SqlValue::Kind::Text: return Expr::string_lit(value.as_text());
  }
  return Expr::null();
}

void PrintTo(const SqlValue& v, std::ostream* os) { *os << debug_string(v); }

}  // namespace nimbrook::sql
