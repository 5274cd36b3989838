// Gap filling of time-bucketed grouped output: the rows a GROUP BY
// TIME_BUCKET_GAPFILL(interval, ts) leaves out are generated, every bucket
// from the smallest to the largest present one, step `interval`; the rows
// are put into bucket order; LOCF items carry the last non-null value
// forward and INTERPOLATE items are filled in generated rows by linear
// interpolation between their nearest numeric neighbours.
//
// Generation never runs away: a zero interval fills nothing, a step past
// 2^64 - 1 ends the fill, and more than kMaxGapFillRows generated rows fail
// the statement instead of exhausting memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "sql/parser/ast.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

// One output row of a grouped SELECT: the pk of the group's first row (sort
// context only; empty for an empty or generated group) and its object.
struct GroupOutputRow {
  std::string pk;
  util::Json object;
  bool generated = false;  // made by gap filling
};

inline constexpr std::size_t kMaxGapFillRows = 1'000'000;

// The interval of the first GROUP BY expression that is a call of
// TIME_BUCKET_GAPFILL with at least two arguments whose first argument is
// an interval text `parse_interval_seconds` reads or a number literal
// (truncated toward zero; a negative number gives 0). Calls of another
// shape are passed over; none when no call qualifies.
std::optional<std::uint64_t> gapfill_interval(const std::vector<Expr>& group_by);

// Gap-fills `rows` for the select list `items` (see above); without a
// TIME_BUCKET_GAPFILL item, without any numeric bucket or with a zero
// interval the rows come back unchanged. Fails when more than
// kMaxGapFillRows rows would be generated.
[[nodiscard]] Result<std::vector<GroupOutputRow>> apply_gapfill(
    std::vector<GroupOutputRow> rows, std::uint64_t interval, const std::vector<SelectItem>& items);

}  // namespace nimbrook::sql
