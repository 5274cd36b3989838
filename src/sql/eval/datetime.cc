#include "sql/eval/datetime.h"

#include <algorithm>
#include <limits>
#include <string>

#include "util/unicode.h"

namespace nimbrook::sql {

namespace {

constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::int64_t kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr std::int64_t kSecondsPerDay = 24 * kSecondsPerHour;
constexpr std::int64_t kSecondsPerWeek = 7 * kSecondsPerDay;

// Quotient and remainder rounded toward minus infinity. REQUIRES: b > 0.
// The remainder is computed without forming q * b, which may overflow.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b < 0) --q;
  return q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Era-based conversion of a day number (0 = 1970-01-01). Exact for every
// day number that epoch seconds in int64 can produce.
CivilDate civil_from_days(std::int64_t d) {
  const std::int64_t z = d + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                  // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy0 = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  const std::int64_t mp = (5 * doy0 + 2) / 153;                                 // [0, 11]
  const int day = static_cast<int>(doy0 - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The exact inverse of `civil_from_days`.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                      // [0, 399]
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;                   // [0, 11]
  const std::int64_t doy0 = (153 * mp + 2) / 5 + day - 1;                      // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy0;             // [0, 146096]
  return era * 146097 + doe - 719468;
}

// Seconds of a day number, or of a second count, saturated to int64: the
// boundary before a time near INT64_MIN may lie below it.
std::int64_t saturate(__int128 x) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (x < kMin) return kMin;
  if (x > kMax) return kMax;
  return static_cast<std::int64_t>(x);
}
std::int64_t day_start(std::int64_t d) {
  return saturate(static_cast<__int128>(d) * kSecondsPerDay);
}

// An unsigned decimal integer: one optional leading '+', then one or more
// ASCII digits, with a value of at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

std::int64_t date_trunc_epoch(std::int64_t s, std::string_view unit) {
  const std::int64_t d = floor_div(s, kSecondsPerDay);
  if (unit == "SECOND") return s;
  if (unit == "MINUTE") return saturate(static_cast<__int128>(s) - floor_mod(s, kSecondsPerMinute));
  if (unit == "HOUR") return saturate(static_cast<__int128>(s) - floor_mod(s, kSecondsPerHour));
  if (unit == "DAY") return day_start(d);
  // Day 0 is a Thursday, so day number + 3 counts from a Monday.
  if (unit == "WEEK") return day_start(floor_div(d + 3, 7) * 7 - 3);
  if (unit == "MONTH" || unit == "QUARTER" || unit == "YEAR") {
    const CivilDate date = civil_from_days(d);
    int month = 1;
    if (unit == "MONTH") month = date.month;
    if (unit == "QUARTER") month = (date.month - 1) / 3 * 3 + 1;
    return day_start(days_from_civil(date.year, month, 1));
  }
  return s;
}

double extract_from_epoch(std::int64_t s, std::string_view field) {
  if (field == "EPOCH") return static_cast<double>(s);
  if (field == "HOUR") return static_cast<double>(floor_mod(s, kSecondsPerDay) / kSecondsPerHour);
  if (field == "MINUTE") {
    return static_cast<double>(floor_mod(s, kSecondsPerHour) / kSecondsPerMinute);
  }
  if (field == "SECOND") return static_cast<double>(floor_mod(s, kSecondsPerMinute));
  const std::int64_t d = floor_div(s, kSecondsPerDay);
  if (field == "DOW" || field == "DAYOFWEEK") return static_cast<double>(floor_mod(d + 4, 7));
  const CivilDate date = civil_from_days(d);
  const std::int64_t doy = d - days_from_civil(date.year, 1, 1) + 1;
  if (field == "YEAR") return static_cast<double>(date.year);
  if (field == "QUARTER") return (date.month - 1) / 3 + 1;
  if (field == "MONTH") return date.month;
  if (field == "WEEK" || field == "ISOWEEK") return static_cast<double>((doy - 1) / 7 + 1);
  if (field == "DAY") return date.day;
  if (field == "DOY" || field == "DAYOFYEAR") return static_cast<double>(doy);
  return 0.0;
}

std::optional<std::uint64_t> parse_interval_seconds(std::string_view text) {
  const std::string t = util::to_lower(util::trim_white_space(text));
  if (t.empty()) return std::nullopt;
  if (auto whole = parse_unsigned(t)) return whole;

  const std::string_view view = t;
  if (view.ends_with("ms")) {
    const auto ms = parse_unsigned(view.substr(0, view.size() - 2));
    if (!ms) return std::nullopt;
    return std::max<std::uint64_t>(*ms / 1000, 1);
  }

  // The unit is the last character; every valid unit is one ASCII letter,
  // so a last byte that is not ASCII (part of a longer character) fails.
  const char unit = view.back();
  std::uint64_t factor = 0;
  switch (unit) {
    case 's': factor = 1; break;
    case 'm': factor = kSecondsPerMinute; break;
    case 'h': factor = kSecondsPerHour; break;
    case 'd': factor = kSecondsPerDay; break;
    case 'w': factor = kSecondsPerWeek; break;
    default: return std::nullopt;
  }
  const auto n = parse_unsigned(view.substr(0, view.size() - 1));
  if (!n) return std::nullopt;
  std::uint64_t seconds = 0;
  if (__builtin_mul_overflow(*n, factor, &seconds)) return std::nullopt;
  return seconds;
}

}  // namespace nimbrook::sql
