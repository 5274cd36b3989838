/*
 * Tests parse_json: valid documents round-trip through write_json in stored key order, malformed
 * input gives Json errors with line and column, a leading byte order mark and a NUL after the
 * value are refused, nesting is bounded at 128 by default or by a caller's bound, the three
 * DuplicateKeys modes behave apart, and each number literal gets a fixed Json number kind.
 */
#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "util/json_writer.h"

namespace nimbrook::util {
namespace {

// Gives n opening then n closing brackets, a document nested n levels deep.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Parses and prints compactly in stored key order, or gives the error text.
std::string roundtrip(std::string_view text, DuplicateKeys duplicates) {
  Result<Json> parsed = parse_json(text, duplicates);
  if (!parsed) return "error: " + parsed.error().to_string();
  return write_json(*parsed, JsonLayout::Compact, KeyOrder::Insertion);
}

TEST(JsonReader, AcceptsValidDocumentsAndKeepsKeyOrder) {
  struct Row {
    const char* input;
    const char* output;
  };
  const Row rows[] = {
      {"5", "5"},
      {" \t\r\n{\"b\": 1, \"a\": [true, false, null]} \n", "{\"b\":1,\"a\":[true,false,null]}"},
      {"\"caf\\u00e9 \\ud83d\\ude00\"", "\"café 😀\""},
      {"\"\xEF\xBB\xBF inside\"", "\"\xEF\xBB\xBF inside\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1.5, -2, 3e2]", "[1.5,-2,300.0]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(roundtrip(row.input, DuplicateKeys::Reject), row.output) << row.input;
  }
}

TEST(JsonReader, RefusesMalformedInputWithJsonErrors) {
  // Each input is either empty, has trailing text, or breaks the grammar; 1e400 is beyond double
  // range.
  const char* inputs[] = {
      "",       "   ",     "5 6",          "{} x",        "[1]]",          "{\"a\":1,}",
      "[1,]",   "NaN",     "/* c */ 1",    "'a'",         "\"a\xff\"",     "1e400",
      "01",     "{\"a\"}", "\"\x01\"",     "[",           "tru",
  };
  for (const char* input : inputs) {
    Result<Json> parsed = parse_json(std::string_view(input), DuplicateKeys::Reject);
    ASSERT_FALSE(parsed) << input;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Json) << input;
    EXPECT_FALSE(parsed.error().detail().empty()) << input;
    // The detail must be the reader's own text, without the JSON library's exception prefix.
    EXPECT_EQ(parsed.error().detail().find("[json.exception"), std::string::npos)
        << parsed.error().detail();
  }
}

TEST(JsonReader, TrailingGarbageErrorSaysWhereAndWhat) {
  Result<Json> parsed = parse_json(std::string_view("{\"a\": 1} x"), DuplicateKeys::Reject);
  ASSERT_FALSE(parsed);
  const std::string& text = parsed.error().detail();
  // Column 10 is the "x", counting from 1 after the 9 characters of "{"a": 1} ".
  EXPECT_TRUE(text.starts_with("parse error at line 1, column 10: ")) << text;
  EXPECT_NE(text.find("expected end of input"), std::string::npos) << text;
}

TEST(JsonReader, ANulByteAfterTheValueIsRefusedWhereItStands) {
  using namespace std::string_literals;
  struct Row {
    std::string input;
    const char* where;
  };
  const Row rows[] = {
      {"{\"a\":1}\0 not json"s, "line 1, column 8"},
      {"[1,2]\0{"s, "line 1, column 6"},
      {"\"s\"\0"s, "line 1, column 4"},
      {"{\"a\":\n 1}\n\0"s, "line 3, column 1"},
      {"7 \0\0"s, "line 1, column 3"},
  };
  for (const Row& row : rows) {
    // The duplicate mode does not change this error.
    for (DuplicateKeys duplicates : {DuplicateKeys::Reject, DuplicateKeys::KeepLast}) {
      Result<Json> parsed = parse_json(row.input, duplicates);
      ASSERT_FALSE(parsed) << row.input;
      EXPECT_EQ(parsed.error().to_string(),
                std::string("json error: parse error at ") + row.where +
                    ": syntax error while parsing value - unexpected NUL byte; expected end of "
                    "input");
    }
  }
  // Inside the value a NUL is an error of its own.
  for (const std::string& input : {"[1,\0]"s, "\"a\0\""s, "\0{}"s}) {
    EXPECT_FALSE(parse_json(input, DuplicateKeys::KeepLast)) << input;
  }
}

TEST(JsonReader, RefusesALeadingByteOrderMark) {
  Result<Json> parsed = parse_json(std::string_view("\xEF\xBB\xBF{}"), DuplicateKeys::Reject);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().to_string(),
            "json error: unexpected byte order mark at the start of the input");
}

TEST(JsonReader, NestingIsLimitedTo128Levels) {
  const std::string limit_error =
      "error: json error: recursion limit exceeded: more than 128 nested arrays or objects";
  struct Row {
    std::string input;
    bool ok;
  };
  // 127 objects each holding a key, around one empty array, give exactly 128 levels.
  std::string objects_128;
  for (int i = 0; i < 127; ++i) objects_128 += "{\"k\":";
  objects_128 += "[]" + std::string(127, '}');
  const Row rows[] = {
      {nested_arrays(128), true},
      {nested_arrays(129), false},
      {objects_128, true},
      {"{\"k\":" + objects_128 + "}", false},
      // Far beyond the limit: refused early, no deep recursion anywhere.
      {std::string(1'000'000, '['), false},
  };
  for (const Row& row : rows) {
    const std::string got = roundtrip(row.input, DuplicateKeys::Reject);
    if (row.ok) {
      EXPECT_EQ(got, row.input);
    } else {
      // Only the first 40 characters are printed on failure, to keep the message short.
      EXPECT_EQ(got, limit_error) << row.input.substr(0, 40);
    }
  }
}

TEST(JsonReader, ACallerMayChooseAnotherDepthBound) {
  EXPECT_TRUE(parse_json(nested_arrays(300), DuplicateKeys::Reject, 300));
  Result<Json> deeper = parse_json(nested_arrays(301), DuplicateKeys::Reject, 300);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().to_string(),
            "json error: recursion limit exceeded: more than 300 nested arrays or objects");
  // A bound of 2 refuses three levels.
  EXPECT_FALSE(parse_json(nested_arrays(3), DuplicateKeys::Reject, 2));
}

TEST(JsonReader, DuplicateKeysAreRejectedReplacedOrKeptAsAsked) {
  std::string wide = "{";
  // Forty distinct keys with "k33" repeated at the end, so the duplicate must be found among many
  // keys.
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k33\":\"again\"}";
  struct Row {
    std::string input;
    DuplicateKeys mode;
    std::string output;
  };
  const Row rows[] = {
      {R"({"a":1,"b":2,"a":3})", DuplicateKeys::Reject, "error: json error: duplicate field `a`"},
      {R"({"a":1,"b":2,"a":3})", DuplicateKeys::KeepLast, R"({"a":3,"b":2})"},
      {R"({"a":1,"b":2,"a":3})", DuplicateKeys::KeepAll, R"({"a":1,"b":2,"a":3})"},
      {R"([{"x":{"y":1,"y":2}}])", DuplicateKeys::Reject, "error: json error: duplicate field `y`"},
      {R"({"a":{"b":1},"c":{"b":2}})", DuplicateKeys::Reject, R"({"a":{"b":1},"c":{"b":2}})"},
      {wide, DuplicateKeys::Reject, "error: json error: duplicate field `k33`"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(roundtrip(row.input, row.mode), row.output) << row.input;
  }
  Result<Json> last = parse_json(wide, DuplicateKeys::KeepLast);
  ASSERT_TRUE(last);
  // KeepLast keeps all 40 keys, once each, with the last value of k33.
  EXPECT_EQ(last->size(), 40u);
  EXPECT_EQ((*last)["k33"], "again");
  EXPECT_EQ((*last)["k39"], 39);
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct Row {
    const char* input;
    Json::value_t kind;
  };
  // Non-negative integers are unsigned and negative ones signed; integers beyond either range
  // become floats, and "-0" is a float so its sign survives.
  const Row rows[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"5.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
      {"-0", Json::value_t::number_float},
      {"-0.0", Json::value_t::number_float},
  };
  for (const Row& row : rows) {
    Result<Json> parsed = parse_json(std::string_view(row.input), DuplicateKeys::Reject);
    ASSERT_TRUE(parsed) << row.input;
    EXPECT_EQ(parsed->type(), row.kind) << row.input;
  }
  Result<Json> max = parse_json(std::string_view("18446744073709551615"), DuplicateKeys::Reject);
  EXPECT_EQ(max->get<std::uint64_t>(), 18446744073709551615ULL);
  Result<Json> neg_zero = parse_json(std::string_view("-0"), DuplicateKeys::Reject);
  EXPECT_TRUE(std::signbit(neg_zero->get<double>()));
}

TEST(JsonReader, ReadsBytesLikeText) {
  const std::uint8_t bytes[] = {'[', '1', ']'};
  // A byte span parses the same way as text.
  Result<Json> parsed = parse_json(std::span<const std::uint8_t>(bytes), DuplicateKeys::Reject);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, Json::array({1}));
}

}  // namespace
}  // namespace nimbrook::util
