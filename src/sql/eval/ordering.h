// Result ordering: the one total order of ORDER BY on SQL values and the
// gap-fill order of buckets. These comparisons are not strict weak orderings
// (NaN equals every number; numbers and texts compare through their texts),
// so every sort built on them goes through `stable_sort_order`
// (stable_sort.h), which stays sound regardless; ORDER BY itself sorts
// through sql/exec/order_keys.h.
#pragma once

#include <compare>
#include <optional>
#include <string_view>

#include "sql/eval/sql_value.h"

namespace nimbrook::sql {

// Null sorts first (equal to null); two numbers in numeric order with NaN
// equal to every number; any other pair by the bytes of their
// `to_sort_string` texts (so 10 < "9", false < true, 2 equals "2").
std::weak_ordering compare_sort_values(const SqlValue& a, const SqlValue& b);

// The texts' bytes, unsigned, a prefix before its extensions.
std::weak_ordering compare_bytes(std::string_view a, std::string_view b);

// Gap-fill order of two buckets: rows without a number first (equal among
// themselves), then numbers ascending, NaN equal to everything.
std::weak_ordering compare_gap_fill_buckets(const std::optional<double>& a,
                                            const std::optional<double>& b);

}  // namespace nimbrook::sql
