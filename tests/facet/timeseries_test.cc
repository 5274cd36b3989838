// Bucket records, bucket keys, sample times and the bucket upkeep of INSERT.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/database.h"
#include "facet/timeseries.h"
#include "sql/exec/executor.h"
#include "sql/exec/ts_upkeep.h"
#include "test_dir.h"

namespace nimbrook::facet::timeseries {
namespace {

// Points are written in their stored order, not sorted by timestamp, with no white space. Doubles
// keep a fraction, so 1.0 stays "1.0", and an empty bucket still writes its points array.
TEST(Bucket, EncodesCompactlyInFieldOrder) {
  EXPECT_EQ((Bucket{{{7200, 21.5}, {3, 1.0}}}).encode(),
            R"({"points":[{"timestamp":7200,"value":21.5},{"timestamp":3,"value":1.0}]})");
  EXPECT_EQ(Bucket{}.encode(), R"({"points":[]})");
}

// The object form is read with point keys in any order and unknown keys ("x", "y") ignored, and an
// integer value of 2 reads as 2.0. The array form is an array whose first element holds the
// points, each being either a [timestamp, value] pair or an object.
TEST(Bucket, DecodesObjectAndArrayForms) {
  const Bucket expected{{{1, 2.0}, {3, -4.5}}};
  for (std::string_view text :
       {R"({"points":[{"timestamp":1,"value":2},{"value":-4.5,"timestamp":3,"x":0}],"y":1})",
        R"([[[1,2.0],{"timestamp":3,"value":-4.5}]])"}) {
    auto bucket = Bucket::decode(text);
    ASSERT_TRUE(bucket.has_value()) << text << ": " << bucket.error().to_string();
    EXPECT_EQ(*bucket, expected) << text;
  }
}

// Each fault must fail as SqlExecution with this exact detail: a missing or duplicate points
// field, a negative or fractional timestamp where a u64 is expected, a string where an f64 is
// expected, or a point without a value.
TEST(Bucket, DecodeFaultsAreExecutionErrors) {
  struct Case {
    std::string text;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `points`"},
      {R"({"points":[],"points":[]})", "duplicate field `points`"},
      {R"({"points":[{"timestamp":-1,"value":1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"points":[{"timestamp":1.5,"value":1}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"points":[{"timestamp":1,"value":"2"}]})", "invalid type: string \"2\", expected f64"},
      {R"({"points":[{"timestamp":1}]})", "missing field `value`"},
  };
  for (const Case& c : cases) {
    auto bucket = Bucket::decode(c.text);
    ASSERT_FALSE(bucket.has_value()) << c.text;
    EXPECT_EQ(bucket.error().kind(), ErrorKind::SqlExecution) << c.text;
    EXPECT_EQ(bucket.error().detail(), c.detail) << c.text;
  }
}

// decode, append, encode: what appending to an encoded bucket must equal.
std::optional<std::string> append_by_decoding(std::string_view encoded, DataPoint point) {
  auto bucket = Bucket::decode(encoded);
  if (!bucket) return std::nullopt;
  bucket->points.push_back(point);
  return bucket->encode();
}

// The bucket grows to 200 points, and before each step appending to the encoder's own output must
// equal the decoding reference. Seed 3 makes the timestamps and values repeatable, and the signed
// edge values include -0.0, subnormals and the largest double.
TEST(Bucket, AppendingToTheEncodedBucketEqualsDecodingAndEncodingIt) {
  const DataPoint point{42, 0.1};
  // Encoded buckets are taken as they are, whatever their values.
  std::mt19937_64 rng(3);
  const std::vector<double> values = {0.0, -0.0, 1.0, 21.5, 1e15, 1e16, 1e-5, 1e-6, 0.1 + 0.2,
                                      -3.75e-300, 1.7976931348623157e308, 5e-324, 123456.789};
  Bucket bucket;
  for (int i = 0; i < 200; ++i) {
    const std::string encoded = bucket.encode();
    const auto appended = append_to_encoded_bucket(encoded, point);
    ASSERT_TRUE(appended.has_value()) << encoded;
    ASSERT_EQ(*appended, append_by_decoding(encoded, point)) << encoded;
    // Two draws pick each timestamp: about one in five is UINT64_MAX, and the rest fall below
    // 100000. A sign times an edge value gives the point's value, so 0.0 can also come out as
    // -0.0.
    bucket.points.push_back({rng() % 5 == 0 ? UINT64_MAX : rng() % 100000,
                             (rng() % 2 ? 1.0 : -1.0) * values[rng() % values.size()]});
  }
  // Anything else is declined, and decoding decides.
  const std::vector<std::string> others = {
      R"({"points":[{"timestamp":1,"value":2}]})",          // an integer value
      R"({"points":[{"timestamp":1,"value":2.50}]})",       // not the shortest form
      R"({"points":[{"timestamp":1,"value":1e2}]})",        // written positionally
      R"({"points":[{"timestamp":1,"value":0.0000001}]})",  // written with an exponent
      R"({"points":[{"timestamp":1,"value":-0}]})",
      R"({"points":[{"timestamp":1.0,"value":2.0}]})",
      R"({"points":[{"timestamp":-1,"value":2.0}]})",
      R"({"points":[{"value":2.0,"timestamp":1}]})",        // keys in another order
      R"({"points":[{"timestamp":1,"value":2.0,"x":0}]})",  // another key
      R"({"points":[{"timestamp":1,"value":2.0}],"y":1})",
      R"({"points": [{"timestamp":1,"value":2.0}]})",       // white space
      R"({"points":[{"timestamp":1,"value":2.0}]} )",
      R"({"points":[[1,2.0]]})", R"([[[1,2.0]]])", R"({"points":[],"points":[]})",
      R"({"points":[{"timestamp":1,"value":2.0},]})", R"({"points":[)", "{}", "",
  };
  // Any text that is not exactly the encoder's compact form must be declined, even when it would
  // decode fine. The work is then left to decoding.
  for (const std::string& text : others) {
    EXPECT_FALSE(append_to_encoded_bucket(text, point).has_value()) << text;
  }
}

// The point is canonical exactly when a bucket holding it decodes and re-encodes to the same
// bytes. The values tried include signed zeros, the smallest subnormal, both infinities and NaN.
TEST(Bucket, APointKeepsTheBucketInItsWrittenFormOnlyWhenItReadsBackTheSame) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {21.5, 0.0, -0.0, 3.0, 1e300, 5e-324, inf, -inf,
                                      std::numeric_limits<double>::quiet_NaN()};
  for (double value : values) {
    const DataPoint point{7, value};
    const std::string encoded = Bucket{{{1, 2.5}, point}}.encode();
    const auto decoded = Bucket::decode(encoded);
    const bool reads_back = decoded.has_value() && decoded->encode() == encoded;
    EXPECT_EQ(is_canonical_point(point), reads_back) << value;
  }
}

// Bucket numbers are zero-padded to sixteen digits, so keys for numbers below 10^16 sort in
// numeric order. UINT64_MAX's twenty digits are written in full, not cut to sixteen.
TEST(BucketKey, PadsToSixteenDigitsAndNeverTruncates) {
  EXPECT_EQ(bucket_key("m", "temp", 2), "__ts/m/temp/0000000000000002");
  EXPECT_EQ(bucket_key("m", "temp", 0), "__ts/m/temp/0000000000000000");
  EXPECT_EQ(bucket_key("m", "t", 18446744073709551615ULL), "__ts/m/t/18446744073709551615");
}

// Fractions are cut toward zero, so 12.9 gives 12. Negative inputs, including -0.5, give 0, and
// 1e30, which is beyond u64, saturates to UINT64_MAX, as UINT64_MAX itself does.
TEST(SampleTimestamp, TruncatesAndSaturates) {
  struct Case {
    util::Json value;
    std::uint64_t timestamp;
  };
  const std::vector<Case> cases = {
      {util::Json(7199), 7199},
      {util::Json(12.9), 12},
      {util::Json(-5), 0},
      {util::Json(-0.5), 0},
      {util::Json(1e30), UINT64_MAX},
      {util::Json(18446744073709551615ULL), UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_timestamp(c.value), c.timestamp) << c.value.dump();
}

// Each test opens a fresh two-shard database. raw_put and stored read and write storage keys
// directly, bypassing SQL, to plant or inspect records.
class UpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.shard_count = 2;
    db_ = std::move(*engine::Database::open(dir_.path("db"), config));
  }
  std::string exec_error(std::string_view sql) {
    auto result = sql::execute_sql(*db_, sql);
    // Success returns "no error", so each statement's outcome can be compared as one string.
    return result ? "no error" : result.error().to_string();
  }
  void raw_put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->put({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                         engine::Bytes(value.begin(), value.end()), 0, UINT64_MAX));
  }
  std::optional<std::string> stored(std::string_view key) {
    // The outer result is dereferenced, so only an absent key gives nullopt.
    auto v = *db_->get({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    if (!v) return std::nullopt;
    return std::string(v->begin(), v->end());
  }

  TestDir dir_;
  std::unique_ptr<engine::Database> db_;
};

// A zero-width record can only come from outside SQL; INSERT must not divide by it.
TEST_F(UpkeepTest, ZeroWidthBucketRecordIsSkipped) {
  ASSERT_EQ(exec_error("CREATE TABLE z (id TEXT PRIMARY KEY, ts INT, v REAL)"), "no error");
  raw_put("__meta/ts_table/z",
          R"({"table":"z","bucket_interval":"0s","bucket_seconds":0,"ts_column":"ts","value_columns":["v"]})");
  EXPECT_EQ(exec_error("INSERT INTO z (id, ts, v) VALUES ('a', 10, 1)"), "no error");
  EXPECT_EQ(stored("table/z/a"), std::optional<std::string>(R"({"id":"a","ts":10.0,"v":1.0})"));
}

// A "[" planted at bucket 0 of column v, where ts 1 lands here, makes the INSERT fail with a parse
// error, yet row a has already been written. Replacing the table's metadata with a record lacking
// bucket_interval then makes the next INSERT fail with a metadata error.
TEST_F(UpkeepTest, DamagedRecordsFailTheInsertAfterTheRowIsWritten) {
  ASSERT_EQ(exec_error("CREATE TIMESERIES TABLE m (id TEXT PRIMARY KEY, ts INT, v REAL)"),
            "no error");
  raw_put("__ts/m/v/0000000000000000", "[");
  EXPECT_EQ(exec_error("INSERT INTO m (id, ts, v) VALUES ('a', 1, 1)"),
            "sql execution error: parse error at line 1, column 2: syntax error while parsing "
            "value - unexpected end of input; expected '[', '{', or a literal");
  EXPECT_TRUE(stored("table/m/a").has_value());

  raw_put("__meta/ts_table/m", R"({"table":"m"})");
  EXPECT_EQ(exec_error("INSERT INTO m (id, ts, v) VALUES ('b', 1, 1)"),
            "sql execution error: invalid timeseries metadata: missing field `bucket_interval`");
}

TEST_F(UpkeepTest, NonJsonRowOfTimeseriesTableIsRefusedAndOthersAreNotParsed) {
  ASSERT_EQ(exec_error("CREATE TIMESERIES TABLE m (id TEXT PRIMARY KEY, ts INT, v REAL)"),
            "no error");
  // SQL refuses such documents itself, so the upkeep is reached by a stored
  // schema-less path: call it on a raw document.
  sql::SqlSession session;
  // Table m has a timeseries record, so a non-JSON document is refused with the "invalid JSON for
  // timeseries row" prefix.
  auto status = sql::update_ts_buckets(*db_, session, "m", "{oops");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().detail().starts_with("invalid JSON for timeseries row: "));
  // Table "plain" has no timeseries record, so the same broken document is accepted without being
  // parsed.
  EXPECT_TRUE(sql::update_ts_buckets(*db_, session, "plain", "{oops").has_value());
}

}  // namespace
}  // namespace nimbrook::facet::timeseries
