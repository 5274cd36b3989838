/*
 * Checks the JSON writer against fixed expectations and against itself. append_json_string is
 * compared with a byte-by-byte escape model, and write_json with hand-written texts in both
 * layouts and both key orders. The streaming JsonWriter is compared with write_json of the same
 * DOM. Random documents from DocumentMaker are parsed, and the streaming calls, json_text of their
 * compact text and value() of their DOM must give the same text at every indented depth. The tests
 * share no state: each builds its own writer and output string.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "json_document_maker.h"

namespace nimbrook::util {
namespace {

// The rows put escapes at the start, middle and end of a string. Slash, DEL, non-ASCII UTF-8 and
// the line separator character pass through unescaped. Control bytes with no short name, such as
// 0x0b and 0x1b, get the four-hex-digit form.
TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  struct Row {
    std::string input;
    const char* output;
  };
  const Row rows[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1b", "\"\\u000b\\u001b\""},
      {"\x7f café 😀 \u2028", "\"\x7f café 😀 \u2028\""},
      {"", "\"\""},
      {"\"at start", "\"\\\"at start\""},
      {"at end\n", "\"at end\\n\""},
      {"a\\\"\tb", "\"a\\\\\\\"\\tb\""},
  };
  for (const Row& row : rows) {
    std::string out;
    append_json_string(out, row.input);
    EXPECT_EQ(out, row.output);
  }
}

// The escape of every byte on its own, as a model of the whole string's text.
std::string escaped_byte_by_byte(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    static constexpr const char* kNamed[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, "\\b", "\\t", "\\n", nullptr,
                                             "\\f", "\\r"};
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 && byte < std::size(kNamed) && kNamed[byte] != nullptr) {
      out += kNamed[byte];
    } else if (byte < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", byte);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

TEST(JsonWriter, StringsMatchAByteByByteEscapeOfRandomText) {
  std::mt19937 rng(5);
  // Plain bytes, both escapes, named and numbered control bytes (NUL among them), UTF-8.
  const std::string alphabet = std::string("ab\"\\\n\t\x01\x1f\x7f\0", 10) + "\xc3\xa9";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Lengths run from 0 to 23, so the empty string is among the cases.
    const std::size_t length = rng() % 24;
    for (std::size_t i = 0; i < length; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    // The prefix checks that append_json_string appends to the output rather than replacing it.
    std::string out = "prefix";
    append_json_string(out, text);
    ASSERT_EQ(out, "prefix" + escaped_byte_by_byte(text)) << round;
  }
}

TEST(JsonWriter, WritesEveryNumberKindExactly) {
  const Json doc = Json::array({Json(std::uint64_t{18446744073709551615ULL}),
                                Json(std::int64_t{-9223372036854775807LL - 1}), Json(3.0),
                                Json(1e16), Json(-0.0), Json(std::nan("")),
                                Json(std::numeric_limits<double>::infinity())});
  // 3.0 keeps its .0 so it reads back as a float, 1e16 takes exponent form, -0.0 keeps its sign,
  // and NaN and infinity, which JSON cannot express, become null.
  EXPECT_EQ(write_json(doc, JsonLayout::Compact, KeyOrder::Insertion),
            "[18446744073709551615,-9223372036854775808,3.0,1e16,-0.0,null,null]");
}

// Sorted order compares raw bytes, so B (0x42) precedes a (0x61), and é (lead byte 0xc3) follows
// every ASCII key. Sorting reaches nested objects and objects inside arrays. Insertion order keeps
// keys in the order they were added.
TEST(JsonWriter, SortsKeysByBytesAtEveryLevelWhenAsked) {
  Json doc = Json::object();
  doc["b"] = 1;
  doc["\xc3\xa9"] = 2;  // é sorts after every ASCII key
  doc["B"] = Json::object({{"z", 1}, {"a", 2}});
  doc["a"] = Json::array({Json::object({{"y", 1}, {"x", 2}})});
  EXPECT_EQ(write_json(doc, JsonLayout::Compact, KeyOrder::Sorted),
            "{\"B\":{\"a\":2,\"z\":1},\"a\":[{\"x\":2,\"y\":1}],\"b\":1,\"\xc3\xa9\":2}");
  EXPECT_EQ(write_json(doc, JsonLayout::Compact, KeyOrder::Insertion),
            "{\"b\":1,\"\xc3\xa9\":2,\"B\":{\"z\":1,\"a\":2},\"a\":[{\"y\":1,\"x\":2}]}");
}

// Empty containers stay inline as [] and {} even inside an indented array, and a scalar or empty
// top-level value is written with no newline.
TEST(JsonWriter, PrettyLayoutIndentsTwoSpacesAndWritesEmptiesInline) {
  const Json doc = Json::object({{"a", Json::array({1, Json::array(), Json::object()})},
                                 {"b", Json::object({{"c", nullptr}})},
                                 {"d", "x"}});
  EXPECT_EQ(write_json(doc, JsonLayout::Pretty, KeyOrder::Insertion),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": null\n"
            "  },\n"
            "  \"d\": \"x\"\n"
            "}");
  EXPECT_EQ(write_json(Json::array(), JsonLayout::Pretty, KeyOrder::Insertion), "[]");
  EXPECT_EQ(write_json(Json(7), JsonLayout::Pretty, KeyOrder::Insertion), "7");
}

// The streaming calls add the members of doc in the same order, so with insertion order both
// writers must match in each layout. bytes writes each byte as an integer, like
// Json::array({97,98}). strings takes any string container, and an empty set gives [].
TEST(JsonWriter, StreamingWriterMatchesTheDomWriter) {
  const Json doc = Json::object({{"name", "t"},
                                 {"n", 3},
                                 {"neg", -4},
                                 {"f", 0.5},
                                 {"ok", true},
                                 {"key", Json::array({97, 98})},
                                 {"none", nullptr},
                                 {"tags", Json::array({"a", "b\"c"})},
                                 {"no_tags", Json::array()},
                                 {"inner", Json::object({{"e", Json::array()}})}});
  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
    JsonWriter w(layout);
    w.begin_object();
    w.key("name").string("t");
    w.key("n").u64(3);
    w.key("neg").i64(-4);
    w.key("f").f64(0.5);
    w.key("ok").boolean(true);
    w.key("key").bytes({97, 98});
    w.key("none").null();
    w.key("tags").strings(std::vector<std::string>{"a", "b\"c"});
    w.key("no_tags").strings(std::set<std::string>{});
    w.key("inner").begin_object().key("e").begin_array().end_array().end_object();
    w.end_object();
    EXPECT_EQ(w.text(), write_json(doc, layout, KeyOrder::Insertion));
  }
}

// A value handed in as compact JSON text comes out as its DOM would, in
// either layout, at any depth of the writer and whatever depth it indents.
TEST(JsonWriter, CompactJsonTextIsWrittenAsItsDomWouldBe) {
  // A fixed seed makes the document sequence, and so any failure, reproducible.
  nimbrook::test_support::DocumentMaker maker(11);
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    auto parsed = parse_json(maker.value(0), DuplicateKeys::KeepLast);
    // Texts the reader refuses are skipped; the count checked at the end keeps the test from
    // passing while checking few documents.
    if (!parsed) continue;
    const std::string compact = write_json(*parsed, JsonLayout::Compact, KeyOrder::Sorted);
    // around holds the value both as an array element and as an object member, so json_text is
    // tested at two depths of the writer.
    const Json around = Json::array({*parsed, Json::object({{"k", *parsed}})});
    for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
      JsonWriter w(layout);
      w.begin_array().json_text(compact).begin_object().key("k").json_text(compact);
      w.end_object().end_array();
      ASSERT_EQ(w.text(), write_json(around, layout, KeyOrder::Sorted)) << compact;
    }
    // With an indented depth given, the reference is value() on a writer with the same bound,
    // since write_json takes no bound.
    for (std::size_t indented : {0, 1, 2, 3, 4}) {
      JsonWriter w(JsonLayout::Pretty, indented);
      w.begin_array().json_text(compact).begin_object().key("k").json_text(compact);
      w.end_object().end_array();
      JsonWriter dom(JsonLayout::Pretty, indented);
      dom.value(around, KeyOrder::Sorted);
      ASSERT_EQ(w.text(), dom.text()) << indented << " " << compact;
    }
    ++written;
  }
  EXPECT_GT(written, 2000);
}

// Levels below the deepest one a pretty writer indents are written
// compactly, brackets, colons and commas included; strings are never read
// for structure. The DOM, the streaming calls and compact text agree.
TEST(JsonWriter, PrettyLayoutWritesLevelsBelowItsIndentedDepthCompactly) {
  // The string "x:,{[" holds structural characters; the expected rows show them kept inside the
  // string rather than read as structure.
  const std::string compact = R"({"a":[1,{"b":[2,[]],"c":{}}],"d":"x:,{["})";
  struct Row {
    std::size_t indented;
    const char* text;
  };
  // Depth 1 indents only the outer object's members and writes each value compactly after the key,
  // colon and space. The document has five levels, and the inner [] is always inline, so depth 4
  // and kEveryLevel both equal the fully pretty write_json text.
  const Row rows[] = {
      {0, R"({"a":[1,{"b":[2,[]],"c":{}}],"d":"x:,{["})"},
      {1,
       "{\n"
       "  \"a\": [1,{\"b\":[2,[]],\"c\":{}}],\n"
       "  \"d\": \"x:,{[\"\n"
       "}"},
      {2,
       "{\n"
       "  \"a\": [\n"
       "    1,\n"
       "    {\"b\":[2,[]],\"c\":{}}\n"
       "  ],\n"
       "  \"d\": \"x:,{[\"\n"
       "}"},
      {3,
       "{\n"
       "  \"a\": [\n"
       "    1,\n"
       "    {\n"
       "      \"b\": [2,[]],\n"
       "      \"c\": {}\n"
       "    }\n"
       "  ],\n"
       "  \"d\": \"x:,{[\"\n"
       "}"},
      {4, nullptr},  // every level indented
      {JsonWriter::kEveryLevel, nullptr},
  };
  // Reject fails on duplicate keys; this text has none, so parsing succeeds.
  const Json dom = *parse_json(compact, DuplicateKeys::Reject);
  for (const Row& row : rows) {
    const std::string expected =
        row.text != nullptr ? row.text : write_json(dom, JsonLayout::Pretty, KeyOrder::Sorted);
    JsonWriter from_dom(JsonLayout::Pretty, row.indented);
    from_dom.value(dom, KeyOrder::Sorted);
    EXPECT_EQ(from_dom.text(), expected) << row.indented;
    JsonWriter from_text(JsonLayout::Pretty, row.indented);
    from_text.json_text(compact);
    EXPECT_EQ(from_text.text(), expected) << row.indented;
    // The streamed keys follow the sorted order by hand, since streaming writes keys in the order
    // given.
    JsonWriter streamed(JsonLayout::Pretty, row.indented);
    streamed.begin_object().key("a").begin_array().u64(1).begin_object();
    streamed.key("b").begin_array().u64(2).begin_array().end_array().end_array();
    streamed.key("c").begin_object().end_object().end_object().end_array();
    streamed.key("d").string("x:,{[").end_object();
    EXPECT_EQ(streamed.text(), expected) << row.indented;
  }
  // Only the pretty layout indents.
  JsonWriter compact_writer(JsonLayout::Compact, 2);
  compact_writer.value(dom, KeyOrder::Sorted);
  EXPECT_EQ(compact_writer.text(), compact);
}

// A lone surrogate kept in its three-byte form is written as its escape;
// every valid character, the neighbours of that range among them, as it is.
TEST(JsonWriter, KeptLoneSurrogatesAreWrittenAsEscapes) {
  std::string out;
  // The segments are U+D7FF just below the surrogate range, the lone surrogates D800 and DFFF in
  // three-byte form, U+E000 just above, and a truncated two-byte prefix. Only the two surrogates
  // become escapes; the truncated bytes are copied unchanged.
  append_json_string(out, "\xed\x9f\xbf|\xed\xa0\x80|\xed\xbf\xbf|\xee\x80\x80|\xed\xa0");
  EXPECT_EQ(out, "\"\xed\x9f\xbf|\\ud800|\\udfff|\xee\x80\x80|\xed\xa0\"");
}

}  // namespace
}  // namespace nimbrook::util
