/*
 * Tests JsonRecord, which reads a named record either from an object by field name or from an
 * array by position, and the json_as_* converters, against their exact error texts. read_point
 * parses with KeepAll so duplicate keys reach JsonRecord, which judges them itself; it requires
 * "name" and "size", takes an optional "tag", and returns each error's detail.
 */
#include "util/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace nimbrook::util {
namespace {

// The order here is the position of each field when a record is given as an array.
constexpr std::array<std::string_view, 3> kFields = {"name", "size", "tag"};

// Reads a record of the fields above, where "tag" may be left out, and
// prints it as name/size/tag or the error text.
std::string read_point(std::string_view text) {
  Result<Json> doc = parse_json(text, DuplicateKeys::KeepAll);
  if (!doc) return doc.error().detail();
  auto show = [&]() -> Result<std::string> {
    // With 2, an array may stop after the first two fields, as the rows below show.
    JsonRecord rec = NB_TRY(JsonRecord::read(*doc, "Point", kFields, 2));
    std::string name = NB_TRY(json_as_string(*NB_TRY(rec.require("name"))));
    std::uint32_t size = NB_TRY(json_as_u32(*NB_TRY(rec.require("size"))));
    std::string tag = "-";
    // A null tag counts as a missing one.
    if (const Json* t = rec.get("tag"); t != nullptr && !t->is_null()) {
      tag = NB_TRY(json_as_string(*t));
    }
    return name + "/" + std::to_string(size) + "/" + tag;
  };
  Result<std::string> shown = show();
  if (!shown) return shown.error().detail();
  return *shown;
}

TEST(JsonRecord, ReadsObjectsAndArraysWithTheExpectedErrors) {
  struct Row {
    const char* input;
    const char* output;
  };
  const Row rows[] = {
      {R"({"size": 2, "name": "p", "tag": "t"})", "p/2/t"},
      {R"({"name": "p", "size": 2})", "p/2/-"},
      {R"({"name": "p", "size": 2, "tag": null, "extra": [1, {"x": 2}]})", "p/2/-"},
      {R"({"name": "p", "size": 2, "extra": 1, "extra": 2})", "p/2/-"},
      {R"({"name": "p", "size": 2, "name": "q"})", "duplicate field `name`"},
      {R"({"name": "p"})", "missing field `size`"},
      {R"(["p", 2])", "p/2/-"},
      {R"(["p", 2, "t"])", "p/2/t"},
      {R"(["p"])", "invalid length 1, expected struct Point with 3 elements"},
      {R"(["p", 2, "t", 4])", "invalid length 4, expected struct Point with 3 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct Point"},
      {R"(null)", "invalid type: null, expected struct Point"},
      {R"({"name": 1, "size": 2})", "invalid type: integer `1`, expected a string"},
      {R"({"name": "p", "size": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name": "p", "size": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name": "p", "size": 2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"name": "p", "size": true})", "invalid type: boolean `true`, expected u32"},
      {R"({"name": "p", "size": [2]})", "invalid type: a sequence, expected u32"},
      {R"({"name": "p", "size": {}})", "invalid type: a map, expected u32"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(read_point(row.input), row.output) << row.input;
  }
}

TEST(JsonRecord, AFieldReadsTheSameByItsKeyAndByItsPosition) {
  // The object lacks size and the array lacks tag, so both present and missing fields are
  // compared.
  for (const char* text : {R"({"tag": "t", "name": "p"})", R"(["p", 2])"}) {
    const Json doc = *parse_json(text, DuplicateKeys::KeepAll);
    const JsonRecord rec = *JsonRecord::read(doc, "Point", kFields, 2);
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // A field must read the same by key and by position, whether present or missing.
      EXPECT_EQ(rec.get(kFields[i]), rec.get(i)) << text << " " << kFields[i];
      EXPECT_EQ(rec.require(kFields[i]).has_value(), rec.require(i).has_value()) << text;
    }
  }
}

TEST(JsonRecord, BytesAreArraysOfIntegersUpTo255) {
  struct Row {
    const char* input;
    const char* error;  // nullptr: reads as the bytes 0 97 255
  };
  // Byte arrays must hold integers from 0 to 255; a string is not accepted as bytes.
  const Row rows[] = {
      {"[0, 97, 255]", nullptr},
      {"[0, 97, 256]", "invalid value: integer `256`, expected u8"},
      {"[0, -1]", "invalid value: integer `-1`, expected u8"},
      {"[1.0]", "invalid type: floating point `1.0`, expected u8"},
      {"\"ab\"", "invalid type: string \"ab\", expected a sequence"},
  };
  for (const Row& row : rows) {
    Result<Json> doc = parse_json(std::string_view(row.input), DuplicateKeys::Reject);
    ASSERT_TRUE(doc);
    Result<std::vector<std::uint8_t>> bytes = json_as_bytes(*doc);
    if (row.error == nullptr) {
      ASSERT_TRUE(bytes) << row.input;
      EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 97, 255}));
    } else {
      ASSERT_FALSE(bytes) << row.input;
      EXPECT_EQ(bytes.error().to_string(), std::string("json error: ") + row.error);
    }
  }
}

TEST(JsonRecord, U64AcceptsTheWholeRangeOnly) {
  Result<Json> max = parse_json(std::string_view("18446744073709551615"), DuplicateKeys::Reject);
  EXPECT_EQ(json_as_u64(*max).value(), 18446744073709551615ULL);
  Result<Json> over = parse_json(std::string_view("18446744073709551616"), DuplicateKeys::Reject);
  // 2^64 was parsed as a float, so the error names a floating point, not a value out of range.
  EXPECT_EQ(json_as_u64(*over).error().detail(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
}

}  // namespace
}  // namespace nimbrook::util
