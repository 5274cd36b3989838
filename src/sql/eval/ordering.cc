/*
 * Builds every comparison from two primitives, a NaN-tolerant numeric compare and an unsigned byte
 * compare; compare_sort_values picks one from the kinds of the pair, and mixed kinds fall back to
 * the bytes of both sort strings.
 */
#include "sql/eval/ordering.h"

#include <string>

namespace nimbrook::sql {

namespace {

// Numeric order where NaN equals everything.
std::weak_ordering compare_numbers_nan_equal(double a, double b) {
  // Both tests are false when either side is NaN, so NaN against 1.0 falls through to equivalent.
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace

std::weak_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares bytes unsigned
  if (c < 0) return std::weak_ordering::less;
  if (c > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_sort_values(const SqlValue& a, const SqlValue& b) {
  if (a.is_null()) return b.is_null() ? std::weak_ordering::equivalent : std::weak_ordering::less;
  if (b.is_null()) return std::weak_ordering::greater;
  if (a.is_number() && b.is_number()) return compare_numbers_nan_equal(a.as_number(), b.as_number());
  if (a.is_text() && b.is_text()) return compare_bytes(a.as_text(), b.as_text());
  return compare_bytes(a.to_sort_string(), b.to_sort_string());
}

std::weak_ordering compare_gap_fill_buckets(const std::optional<double>& a,
                                            const std::optional<double>& b) {
  // bool <=> gives a strong ordering, which converts to weak; false before true puts the empty
  // optional first, and two empties compare equal.
  if (!a || !b) return a.has_value() <=> b.has_value();  // none before numbers
  return compare_numbers_nan_equal(*a, *b);
}

}  // namespace nimbrook::sql
