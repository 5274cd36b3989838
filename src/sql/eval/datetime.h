// Calendar arithmetic on epoch seconds and the interval texts of SQL.
// A point in time is a signed count of seconds since 1970-01-01T00:00:00 UTC
// in the proleptic Gregorian calendar (no time zones, no leap seconds).
// Divisions round down, so times before 1970 fall on their true calendar
// day, hour and minute. All functions are total and pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrook::sql {

// The start of the SECOND, MINUTE, HOUR, DAY, WEEK (Monday 00:00), MONTH,
// QUARTER or YEAR holding `s`; `unit` must already be upper-case and is
// compared exactly. Any other unit returns `s` unchanged. A boundary below
// the range of int64 (only for times near its minimum) saturates there.
std::int64_t date_trunc_epoch(std::int64_t s, std::string_view unit);

// One calendar field of `s`: EPOCH, YEAR, QUARTER, MONTH, WEEK/ISOWEEK
// ((day of year - 1) / 7 + 1), DAY, DOW/DAYOFWEEK (0 = Sunday),
// DOY/DAYOFYEAR, HOUR, MINUTE, SECOND; `field` upper-case, compared exactly.
// Any other field gives 0.
double extract_from_epoch(std::int64_t s, std::string_view field);

// The seconds of an interval text: bare seconds ("3600", "+5"), or a count
// with one unit: ms (milliseconds, at least 1 second), s, m (minutes), h, d,
// w. White space at both ends is ignored and units are case-insensitive.
// None for anything else, including a product above 2^64 - 1.
std::optional<std::uint64_t> parse_interval_seconds(std::string_view text);

}  // namespace nimbrook::sql
