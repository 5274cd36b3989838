#include "facet/timeseries.h"

#include <array>

#include "util/float_convert.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace nimbrook::facet::timeseries {

using util::Json;

namespace {

Result<double> read_number(const Json& value) {
  if (!value.is_number()) return fail(util::json_type_error(value, "f64"));
  return sample_value(value);
}

Result<DataPoint> read_point(const Json& value) {
  static constexpr std::array<std::string_view, 2> kFields = {"timestamp", "value"};
  const util::JsonRecord record = NB_TRY(util::JsonRecord::read(value, "DataPoint", kFields, 2));
  DataPoint point;
  point.timestamp = NB_TRY(util::json_as_u64(*NB_TRY(record.require(0))));
  point.value = NB_TRY(read_number(*NB_TRY(record.require(1))));
  return point;
}

Result<Bucket> read_bucket(std::string_view bytes) {
  static constexpr std::array<std::string_view, 1> kFields = {"points"};
  const Json parsed = NB_TRY(util::parse_json(bytes, util::DuplicateKeys::KeepAll));
  const util::JsonRecord record = NB_TRY(util::JsonRecord::read(parsed, "Bucket", kFields, 1));
  Bucket bucket;
  for (const Json& point : *NB_TRY(util::json_as_array(*NB_TRY(record.require(0))))) {
    bucket.points.push_back(NB_TRY(read_point(point)));
  }
  return bucket;
}

}  // namespace

std::string Bucket::encode() const {
  util::JsonWriter w;
  w.begin_object().key("points").begin_array();
  for (const DataPoint& point : points) {
    w.begin_object().key("timestamp").u64(point.timestamp).key("value").f64(point.value);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

Result<Bucket> Bucket::decode(std::string_view bytes) {
  auto bucket = read_bucket(bytes);
  if (!bucket) return fail(NimbrookError::sql_execution(bucket.error().detail()));
  return std::move(*bucket);
}

std::string bucket_key(std::string_view table, std::string_view column, std::uint64_t bucket) {
  std::string number = std::to_string(bucket);
  std::string key = "__ts/";
  key.append(table).push_back('/');
  key.append(column).push_back('/');
  if (number.size() < 16) key.append(16 - number.size(), '0');
  key += number;
  return key;
}

std::uint64_t sample_timestamp(const Json& value) {
  // Through the float, as every number: integers beyond 2^53 round first.
  return util::trunc_to_u64(sample_value(value));
}

double sample_value(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return value.get<double>();
}

}  // namespace nimbrook::facet::timeseries
