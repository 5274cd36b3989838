// The run-time value of SQL: null, boolean, number (a 64-bit float) or text.
// SQL here is loosely typed: there is no integer kind, comparisons never yield
// NULL (`cmp_partial` answers less, equal, greater or unordered), and text
// that reads as a number takes part in arithmetic and in comparisons with
// numbers. A value owns its text; copies are deep.
#pragma once

#include <compare>
#include <cstddef>
#include <iosfwd>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sql/parser/ast.h"

namespace nimbrook::sql {

class SqlValue {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t { Null, Bool, Number, Text };

  SqlValue() = default;  // Null

  static SqlValue null() { return SqlValue(); }
  static SqlValue boolean(bool b) { return SqlValue(std::in_place_index<1>, b); }
  static SqlValue number(double x) { return SqlValue(std::in_place_index<2>, x); }
  static SqlValue text(std::string s) { return SqlValue(std::in_place_index<3>, std::move(s)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_text() const { return kind() == Kind::Text; }

  // REQUIRES: the value is of the accessor's kind.
  bool as_bool() const { return std::get<1>(v_); }
  double as_number() const { return std::get<2>(v_); }
  const std::string& as_text() const { return std::get<3>(v_); }
  std::string& as_text() { return std::get<3>(v_); }

  // The numeric view used by arithmetic, casts and most functions: none for
  // Null, 1/0 for booleans, the number itself, or the text parsed as a whole
  // by `parse_sql_number` (none when it does not parse).
  std::optional<double> to_f64() const;

  // SQL comparison: both Null equal; Null against anything else unordered;
  // booleans only against booleans (false < true); numbers numerically (NaN
  // unordered); text against number by the text's numeric reading (unordered
  // when it does not read); two texts by their UTF-8 bytes.
  std::partial_ordering cmp_partial(const SqlValue& other) const;

  // The text form used by ordering, grouping, windows and concatenation:
  // "" for Null, "true"/"false", the text itself, or for a number its
  // shortest round-trip digits in positional notation (never an exponent, no
  // fraction when integral, "-0", "NaN", "inf", "-inf").
  std::string to_sort_string() const;

  // Structural identity (same kind and payload; NaN differs from itself).
  // This is NOT SQL equality; use `cmp_partial` for that.
  bool operator==(const SqlValue&) const = default;

 private:
  using Payload = std::variant<std::monostate, bool, double, std::string>;
  // Builds the payload in place (no temporary variant to move from).
  template <std::size_t I, class Arg>
  SqlValue(std::in_place_index_t<I> index, Arg&& arg) : v_(index, std::forward<Arg>(arg)) {}
  Payload v_;
};

// Truthiness: Null false; a boolean its value; a number true unless zero
// (either sign; NaN is true); a text true unless empty.
bool is_truthy(const SqlValue& v);

// Parses a whole text as a SQL decimal number: optional sign (+ or -),
// digits with an optional decimal point (at least one digit; ".5" and "5."
// read), optional exponent (e/E, optional sign, at least one digit); or
// "inf", "infinity", "nan" in any letter case after the optional sign.
// No surrounding white space. Overflow reads as +-inf, underflow as +-0.
std::optional<double> parse_sql_number(std::string_view s);

// The text of a number in CAST to TEXT and TO_CHAR: the decimal integer when
// the value is integral and within [-2^63, 2^63] ("3"; negative zero prints
// "0"; 2^63, which a signed 64-bit integer saturates to, prints exactly as
// "9223372036854775808"); otherwise `to_sort_string` of the number ("2.5",
// "NaN", "inf", and 1e25 as the 1 and 25 zeros that CONCAT also prints).
std::string format_number(double x);

// The literal expression of a value: Null, BoolLit, NumberLit, or StringLit
// with a copy of the text.
Expr to_literal(const SqlValue& value);

// A debug rendering for test output: NULL, TRUE/FALSE, the number's sort
// string, or the text in single quotes.
std::string debug_string(const SqlValue& v);

// For GoogleTest failure messages.
void PrintTo(const SqlValue& v, std::ostream* os);

}  // namespace nimbrook::sql
