/*
 * Tests the calendar helpers on signed epoch seconds. date_trunc_epoch rounds a time down to the
 * start of a named unit, extract_from_epoch reads one calendar field as a double, and
 * parse_interval_seconds turns a short duration string into a count of seconds. Unit and field
 * names match only in exact upper case: an unknown name makes truncation a no-op and makes
 * extraction return 0. Times before 1970 round toward the past, and values at the ends of int64
 * must neither overflow nor leave the valid field ranges.
 */
#include "sql/eval/datetime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace nimbrook::sql {
namespace {

constexpr std::int64_t kS = 1600000000;  // 2020-09-13T12:26:40Z, a Sunday
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();

// Each unit cuts to its start. For kS, MINUTE drops 1600000000 % 60 = 40 to give 1599999960, and
// HOUR drops the remainder 1600 to give 1599998400. Weeks start on Monday, and quarters on the
// first of January, April, July or October.
TEST(DateTrunc, CutsToTheStartOfEachUnit) {
  struct Row { std::int64_t s; const char* unit; std::int64_t want; };
  // At kI64Max, DAY gives the last day start not beyond it. At kI64Min no earlier boundary fits in
  // int64, so the time comes back unchanged.
  const Row rows[] = {
      {kS, "SECOND", 1600000000}, {kS, "MINUTE", 1599999960}, {kS, "HOUR", 1599998400},
      {kS, "DAY", 1599955200},    {kS, "WEEK", 1599436800},   {kS, "MONTH", 1598918400},
      {kS, "QUARTER", 1593561600}, {kS, "YEAR", 1577836800},
      // Unknown or non-upper-case units leave the time unchanged.
      {kS, "month", kS}, {kS, "MINUTES", kS}, {kS, "MILLISECOND", kS}, {kS, "DECADE", kS},
      {1609632000, "WEEK", 1609113600},  // Sunday 2021-01-03 -> Monday 2020-12-28
      {0, "WEEK", -259200},              // 1970-01-01 lies in the week of 1969-12-29
      {1735689599, "QUARTER", 1727740800},
      // Before 1970 the preceding boundary is taken, as after it.
      {-1, "MINUTE", -60}, {-1, "HOUR", -3600}, {-1, "DAY", -86400},
      {-1, "WEEK", -259200}, {-1, "MONTH", -2678400}, {-1, "QUARTER", -7948800},
      {-1, "YEAR", -31536000}, {-86400, "DAY", -86400},
      {-2208988800, "YEAR", -2208988800},  // 1900-01-01 (not a leap year)
      {-2203891200, "MONTH", -2203891200},  // 1900-03-01T00:00:00
      {-2203891201, "MONTH", -2206310400},  // a second earlier: 1900-02-01
      // Times at the ends of int64 neither overflow nor wrap.
      {kI64Min, "DAY", kI64Min}, {kI64Min, "YEAR", kI64Min}, {kI64Min, "MINUTE", kI64Min},
      {kI64Max, "SECOND", kI64Max}, {kI64Max, "DAY", kI64Max - kI64Max % 86400},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(date_trunc_epoch(row.s, row.unit), row.want) << row.s << " " << row.unit;
  }
}

// DOW counts Sunday as 0, so kS gives 0 and 1969-12-29, a Monday, gives 1. DOY starts at 1, so
// both 2000-02-29 and 2100-03-01 are day 60, because 2100 has no February 29. DAYOFWEEK and
// DAYOFYEAR give the same values as DOW and DOY.
TEST(Extract, ReadsEachCalendarField) {
  struct Row { std::int64_t s; const char* field; double want; };
  const Row rows[] = {
      {kS, "YEAR", 2020}, {kS, "QUARTER", 3}, {kS, "MONTH", 9}, {kS, "DAY", 13},
      {kS, "DOW", 0}, {kS, "DAYOFWEEK", 0}, {kS, "DOY", 257}, {kS, "DAYOFYEAR", 257},
      {kS, "WEEK", 37}, {kS, "ISOWEEK", 37}, {kS, "HOUR", 12}, {kS, "MINUTE", 26},
      {kS, "SECOND", 40}, {kS, "EPOCH", 1600000000}, {kS, "CENTURY", 0}, {kS, "year", 0},
      {1735689599, "DOY", 366}, {1735689599, "WEEK", 53}, {1735689599, "QUARTER", 4},
      {1735689599, "DOW", 2},
      {1609632000, "WEEK", 1},
      {951782400, "DOY", 60},   // 2000-02-29: 2000 is a leap year
      {951782400, "DAY", 29},
      {4107542400, "DOY", 60},  // 2100-03-01: 2100 is not
      {4107542400, "MONTH", 3},
      // 1969-12-31T23:59:59Z, a Wednesday.
      {-1, "YEAR", 1969}, {-1, "MONTH", 12}, {-1, "DAY", 31}, {-1, "DOY", 365},
      {-1, "HOUR", 23}, {-1, "MINUTE", 59}, {-1, "SECOND", 59}, {-1, "DOW", 3},
      {-1, "EPOCH", -1},
      {-259200, "DOW", 1},                   // 1969-12-29, a Monday
      {-2208988800, "YEAR", 1900}, {-2208988800, "DOW", 1},
      {-62135596800, "YEAR", 1}, {-62135596800, "DOY", 1},  // 0001-01-01
      {-62167219200, "YEAR", 0}, {-62162121600, "DOY", 60},  // year 0 is a leap year
  };
  for (const auto& row : rows) {
    EXPECT_EQ(extract_from_epoch(row.s, row.field), row.want) << row.s << " " << row.field;
  }
}

// At the int64 limits no particular date is required, only that each field stays within its
// calendar range; an overflowing conversion would surface as an out-of-range month, day, weekday
// or hour.
TEST(Extract, ExtremeTimesGiveInRangeFields) {
  for (std::int64_t s : {kI64Min, kI64Max}) {
    EXPECT_GE(extract_from_epoch(s, "MONTH"), 1);
    EXPECT_LE(extract_from_epoch(s, "MONTH"), 12);
    EXPECT_GE(extract_from_epoch(s, "DAY"), 1);
    EXPECT_LE(extract_from_epoch(s, "DOY"), 366);
    EXPECT_GE(extract_from_epoch(s, "DOW"), 0);
    EXPECT_LE(extract_from_epoch(s, "HOUR"), 23);
  }
}

TEST(Extract, EveryDayRoundTripsThroughTheCalendar) {
  // Walks four centuries around the epoch one day at a time: each day's
  // fields must follow the previous day's.
  const std::int64_t d0 = -73048;  // 1770-01-01
  // The expected fields are doubles because extract_from_epoch returns double; they are stepped by
  // hand alongside d rather than computed.
  double year = 1770, month = 1, day = 1, doy = 1;
  // 146097 days are exactly 400 Gregorian years. The extra 80000 days carry the walk further, so
  // century years that are leap (2000) and that are not (1800, 1900, 2100) are all crossed.
  for (std::int64_t d = d0; d < d0 + 146097 * 1 + 80000; ++d) {
    // Adding 43210 seconds puts each sample inside its day, so truncation to DAY must land exactly
    // on d * 86400.
    const std::int64_t s = d * 86400 + 43210;
    ASSERT_EQ(extract_from_epoch(s, "YEAR"), year) << d;
    ASSERT_EQ(extract_from_epoch(s, "MONTH"), month) << d;
    ASSERT_EQ(extract_from_epoch(s, "DAY"), day) << d;
    ASSERT_EQ(extract_from_epoch(s, "DOY"), doy) << d;
    ASSERT_EQ(date_trunc_epoch(s, "DAY"), d * 86400) << d;
    const int y = static_cast<int>(year);
    // The Gregorian rule, so 1900 is not a leap year but 2000 is.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int month_days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    ++day;
    ++doy;
    // Passing a month's last day resets day; only a year rollover also resets doy.
    if (day > month_days[static_cast<int>(month) - 1]) {
      day = 1;
      if (++month > 12) {
        month = 1;
        doy = 1;
        ++year;
      }
    }
  }
}

// Accepted form: at most one leading +, then digits, then optionally one unit among s, m, h, d, w
// or ms. Units are matched regardless of case, so M means minutes, and bare digits are seconds.
// Whitespace around the text is ignored. A millisecond count is divided by 1000 with the fraction
// dropped but never yields less than 1: 500ms and 0ms give 1 and 2500ms gives 2, while 0s gives 0.
TEST(ParseInterval, AcceptsOneCountWithOneUnit) {
  struct Row { std::string text; std::optional<std::uint64_t> want; };
  // Results are uint64: 18446744073709551615 is the largest count accepted, and one more is
  // refused.
  const Row rows[] = {
      {"30s", 30}, {"5m", 300}, {"1h", 3600}, {"2d", 172800}, {"1w", 604800},
      {"3600", 3600}, {"+5m", 300}, {"  1h  ", 3600}, {"\xE3\x80\x80" "1h\t", 3600},
      {"1M", 60}, {"1H", 3600}, {"500ms", 1}, {"0ms", 1}, {"1999ms", 1}, {"2500ms", 2},
      {"1MS", 1}, {"0", 0}, {"0s", 0}, {"0m", 0}, {"007s", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551615s", 18446744073709551615ULL},
      {"1.5h", std::nullopt}, {"-5m", std::nullopt}, {"10 s", std::nullopt},
      {"1min", std::nullopt}, {"2hours", std::nullopt}, {"1day", std::nullopt},
      {"1h30m", std::nullopt}, {"h", std::nullopt}, {"ms", std::nullopt},
      {"+ms", std::nullopt}, {"s", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
      {"1y", std::nullopt}, {"1\xC3\xA9", std::nullopt}, {"+", std::nullopt},
      {"++5s", std::nullopt}, {"-", std::nullopt}, {"-5", std::nullopt},
      {"18446744073709551616", std::nullopt},
      // Products beyond 2^64 - 1 are refused instead of wrapping.
      {"30000000000000000d", std::nullopt}, {"18446744073709551615m", std::nullopt},
      {"30500000000000000w", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_interval_seconds(row.text), row.want) << "'" << row.text << "'";
  }
}

}  // namespace
}  // namespace nimbrook::sql
