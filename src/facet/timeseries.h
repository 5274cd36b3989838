// Time-series buckets: for one table, value column and bucket number, the
// samples appended by INSERT, in append order (neither sorted nor
// deduplicated). Stored under "__ts/" + table + "/" + column + "/" + the
// bucket number zero-padded to at least 16 digits, so that key order is
// bucket order, as {"points":[{"timestamp":7200,"value":21.5},...]}. Pure
// functions; the storage side lives in sql/exec/ts_upkeep.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/json_reader.h"

namespace nimbrook::facet::timeseries {

struct DataPoint {
  std::uint64_t timestamp = 0;  // the row's time in the ts column's unit, truncated
  double value = 0.0;
  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

struct Bucket {
  std::vector<DataPoint> points;

  // Compact JSON, keys in field order; never fails.
  std::string encode() const;
  // Accepts the object form (other keys ignored, a repeated or missing key
  // refused) or the array form of the bucket and of each point. Fails with
  // SqlExecution carrying the JSON reader's text.
  [[nodiscard]] static Result<Bucket> decode(std::string_view bytes);

  friend bool operator==(const Bucket&, const Bucket&) = default;
};

// The bucket `encoded` with `point` appended at the end, when `encoded`
// stands exactly as Bucket::encode writes its points: then the result is
// encode() of the decoded bucket with the point appended, made without
// decoding it. None for any other text (decode it instead).
std::optional<std::string> append_to_encoded_bucket(std::string_view encoded, DataPoint point);
// True when `encoded` stands exactly as Bucket::encode writes it.
bool is_canonical_bucket(std::string_view encoded);
// True when a bucket holding `point` can still stand as Bucket::encode
// writes it: not so for a value that is not finite, which is written as
// null and which the bucket reader refuses.
bool is_canonical_point(DataPoint point);
// append_to_encoded_bucket for a bucket known to pass is_canonical_bucket.
std::string append_to_canonical_bucket(std::string_view encoded, DataPoint point);
// The stored bucket (absent or empty: none yet) with `point` appended: as
// append_to_encoded_bucket gives it where that answers, else decoded,
// extended and encoded again. Fails with Bucket::decode's error.
[[nodiscard]] Result<std::string> append_point(std::optional<std::string_view> stored,
                                               DataPoint point);

// "__ts/" + table + "/" + column + "/" + bucket number (at least 16 digits).
std::string bucket_key(std::string_view table, std::string_view column, std::uint64_t bucket);

// The sample time of a JSON number: truncated toward zero, negative and NaN
// to 0, values at or above 2^64 to the largest u64.
// REQUIRES: value.is_number().
std::uint64_t sample_timestamp(const util::Json& value);
// A JSON number as a 64-bit float. REQUIRES: value.is_number().
double sample_value(const util::Json& value);

}  // namespace nimbrook::facet::timeseries
