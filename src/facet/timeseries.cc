/*
 * Reads and writes time-series buckets as JSON and appends samples to stored buckets. An append
 * first checks the stored text against the exact bytes encode writes. is_canonical_bucket and
 * read_canonical_point scan it without building a JSON tree. If it passes,
 * append_to_canonical_bucket splices the new point in before the closing "]}". Any other text is
 * decoded, extended and encoded again. The file also builds zero-padded bucket keys and turns JSON
 * numbers into sample times and values.
 */
#include "facet/timeseries.h"

#include <array>

#include "util/float_convert.h"
#include "util/json_record.h"
#include "util/json_scan.h"
#include "util/number_text.h"
#include "util/json_writer.h"

namespace nimbrook::facet::timeseries {

using util::Json;

namespace {

// Any non-number fails with a type error naming "f64". Numbers go through sample_value, so
// unsigned and signed integers are read as their own type before widening.
Result<double> read_number(const Json& value) {
  if (!value.is_number()) return fail(util::json_type_error(value, "f64"));
  return sample_value(value);
}

Result<DataPoint> read_point(const Json& value) {
  static constexpr std::array<std::string_view, 2> kFields = {"timestamp", "value"};
  // The JsonRecord reader takes the object or the array form. The count of 2 sets how many
  // positions the array form must fill.
  const util::JsonRecord record = NB_TRY(util::JsonRecord::read(value, "DataPoint", kFields, 2));
  DataPoint point;
  // The timestamp must read as an unsigned 64-bit integer, while the value may be any JSON number.
  point.timestamp = NB_TRY(util::json_as_u64(*NB_TRY(record.require("timestamp"))));
  point.value = NB_TRY(read_number(*NB_TRY(record.require("value"))));
  return point;
}

Result<Bucket> read_bucket(std::string_view bytes) {
  static constexpr std::array<std::string_view, 1> kFields = {"points"};
  // KeepAll keeps repeated keys, so JsonRecord can see a key given twice and refuse it instead of
  // silently keeping one copy.
  const Json parsed = NB_TRY(util::parse_json(bytes, util::DuplicateKeys::KeepAll));
  const util::JsonRecord record = NB_TRY(util::JsonRecord::read(parsed, "Bucket", kFields, 1));
  Bucket bucket;
  // Points are decoded in order. The first bad point fails the whole bucket, so a partial bucket
  // is never returned.
  for (const Json& point : *NB_TRY(util::json_as_array(*NB_TRY(record.require("points"))))) {
    bucket.points.push_back(NB_TRY(read_point(point)));
  }
  return bucket;
}

}  // namespace

namespace {

void write_point(util::JsonWriter& w, const DataPoint& point) {
  // The key order, timestamp then value, must match kPointHead and kPointMiddle. Otherwise the
  // canonical scan fails on everything this writes, and every append falls back to a full decode.
  w.begin_object().key("timestamp").u64(point.timestamp).key("value").f64(point.value);
  w.end_object();
}

// These fragments are the literal bytes of encode's output around the points. is_canonical_bucket
// and append_to_canonical_bucket both depend on them matching JsonWriter's compact output byte for
// byte.
constexpr std::string_view kBucketHead = R"({"points":[)";
constexpr std::string_view kBucketTail = "]}";
constexpr std::string_view kPointHead = R"({"timestamp":)";
constexpr std::string_view kPointMiddle = R"(,"value":)";

// True when the text at the scanner is one point as write_point writes it.
bool read_canonical_point(util::JsonScanner& scan) {
  // The scan works on a copy, so a failed match leaves the caller's scanner where it was. The
  // caller's scanner moves only on full success.
  util::JsonScanner at = scan;
  for (char c : kPointHead) {
    if (!at.consume(c)) return false;
  }
  util::JsonNumberToken timestamp;
  // A leading '-' is refused up front, and the token must also be Unsigned. "7200" passes; "-1"
  // and "7200.0" fail.
  if (at.peek() == '-' || !at.number(timestamp)) return false;
  if (timestamp.kind != util::JsonNumberToken::Kind::Unsigned) return false;
  for (char c : kPointMiddle) {
    if (!at.consume(c)) return false;
  }
  util::JsonNumberToken value;
  // The value must be a Float token. A number written as "1" is Unsigned and fails, and a null
  // written for a non-finite value is not a number at all.
  if (!at.number(value) || value.kind != util::JsonNumberToken::Kind::Float) return false;
  std::string written;
  // The parsed double is re-formatted and compared with the original text. Any spelling of the
  // number other than the one append_json_float produces fails the check.
  util::append_json_float(written, value.f);
  if (written != value.text || !at.consume('}')) return false;
  scan = at;
  return true;
}

}  // namespace

std::string Bucket::encode() const {
  util::JsonWriter w;
  w.begin_object().key("points").begin_array();
  for (const DataPoint& point : points) write_point(w, point);
  w.end_array().end_object();
  return w.take();
}

bool is_canonical_bucket(std::string_view encoded) {
  // A cheap check of head and tail before scanning. It also means the head consumes below cannot
  // fail, so their results are ignored.
  if (!encoded.starts_with(kBucketHead) || !encoded.ends_with(kBucketTail)) return false;
  util::JsonScanner scan(encoded);
  for (char c : kBucketHead) scan.consume(c);
  // A ']' right after the head is the empty bucket {"points":[]}. Otherwise the loop reads points
  // until it meets ']', with a ',' required between points.
  if (!scan.consume(']')) {
    while (true) {
      if (!read_canonical_point(scan)) return false;
      if (scan.consume(']')) break;
      if (!scan.consume(',')) return false;
    }
  }
  // After ']' only '}' may follow, and it must end the text. This refuses any trailing bytes.
  return scan.consume('}') && scan.pos() == encoded.size();
}

bool is_canonical_point(DataPoint point) {
  // The point is encoded in a one-point bucket and scanned. A value that does not satisfy the
  // Float and round-trip checks makes this false.
  return is_canonical_bucket(Bucket{{point}}.encode());
}

std::string append_to_canonical_bucket(std::string_view encoded, DataPoint point) {
  util::JsonWriter w;
  write_point(w, point);
  std::string merged;
  merged.reserve(encoded.size() + w.text().size() + 1);
  // Copies everything but the closing "]}". The caller must ensure `encoded` is canonical, or the
  // splice produces broken JSON.
  merged.append(encoded, 0, encoded.size() - kBucketTail.size());
  // Only a bucket that already holds a point needs a comma. {"points":[]} is 13 bytes, exactly
  // head (11) plus tail (2), so it gets none.
  if (encoded.size() > kBucketHead.size() + kBucketTail.size()) merged.push_back(',');
  merged += w.text();
  merged += kBucketTail;
  return merged;
}

std::optional<std::string> append_to_encoded_bucket(std::string_view encoded, DataPoint point) {
  if (!is_canonical_bucket(encoded)) return std::nullopt;
  return append_to_canonical_bucket(encoded, point);
}

Result<std::string> append_point(std::optional<std::string_view> stored, DataPoint point) {
  // An absent or empty stored value starts a new one-point bucket.
  if (!stored || stored->empty()) return Bucket{{point}}.encode();
  if (auto appended = append_to_encoded_bucket(*stored, point)) return std::move(*appended);
  // Fallback for non-canonical text. Decode errors are passed back, and the point is appended
  // after all decoded points.
  Bucket bucket = NB_TRY(Bucket::decode(*stored));
  bucket.points.push_back(point);
  return bucket.encode();
}

Result<Bucket> Bucket::decode(std::string_view bytes) {
  auto bucket = read_bucket(bytes);
  // The JSON reader's failure is re-raised as SqlExecution carrying only its detail text.
  if (!bucket) return fail(NimbrookError::sql_execution(bucket.error().detail()));
  return std::move(*bucket);
}

std::string bucket_key(std::string_view table, std::string_view column, std::uint64_t bucket) {
  std::string number = std::to_string(bucket);
  std::string key = "__ts/";
  key.append(table).push_back('/');
  key.append(column).push_back('/');
  // Pads to 16 digits, so bucket 42 gives "__ts/t/c/0000000000000042". A number of 16 or more
  // digits is appended unpadded.
  if (number.size() < 16) key.append(16 - number.size(), '0');
  key += number;
  return key;
}

std::uint64_t sample_timestamp(const Json& value) {
  // Through the float, as every number: integers beyond 2^53 round first.
  return util::trunc_to_u64(sample_value(value));
}

double sample_value(const Json& value) {
  // Unsigned is tested first, then signed, then float. Integer magnitudes above 2^53 lose
  // precision in the cast to double.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return value.get<double>();
}

}  // namespace nimbrook::facet::timeseries
