// The DOM-free JSON readers agree with the JSON reader: whatever they answer
// is what parse_json and the DOM would give, and they decline only texts
// the reader refuses or the few it takes in ways they do not mirror.
#include "util/json_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "json_document_maker.h"
#include "util/json_writer.h"

namespace nimbrook::util {
namespace {

// The reader's canonical text, or none when it refuses the text.
std::optional<std::string> canonical_by_reader(std::string_view text) {
  auto parsed = parse_json(text, DuplicateKeys::KeepLast);
  if (!parsed) return std::nullopt;
  return write_json(*parsed, JsonLayout::Compact, KeyOrder::Sorted);
}

std::optional<std::string> canonical_by_scan(std::string_view text) {
  std::string out = "prefix:";
  if (!append_canonical_json(text, out)) {
    EXPECT_EQ(out, "prefix:") << "a declined text must leave the output as it was";
    return std::nullopt;
  }
  return out.substr(7);
}

// Texts the reader takes but the scanner may decline: an exponent of three
// digits or more (an underflow the reader rounds to zero).
bool may_be_declined(std::string_view text) {
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] != 'e' && text[i] != 'E') continue;
    std::size_t j = i + 1;
    if (text[j] == '-' || text[j] == '+') ++j;
    std::size_t digits = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j, ++digits;
    if (digits >= 3) return true;
  }
  return false;
}

void expect_agreement(std::string_view text) {
  const auto by_reader = canonical_by_reader(text);
  const auto by_scan = canonical_by_scan(text);
  ASSERT_EQ(is_known_valid_json(text), by_scan.has_value()) << text;
  if (by_scan) {
    ASSERT_TRUE(by_reader.has_value()) << "scanner took a text the reader refuses: " << text;
    ASSERT_EQ(*by_scan, *by_reader) << text;
  } else if (by_reader) {
    ASSERT_TRUE(may_be_declined(text)) << "scanner declined a plain valid text: " << text;
  }
}

TEST(JsonScan, CanonicalTextMatchesTheReaderOnOddDocuments) {
  const std::vector<std::string> cases = {
      // numbers of every form
      "0", "-0", "-0.0", "12", "-12", "1.5", "1e5", "1E-5", "1e+2", "0.1", "-0e0",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "1.7976931348623157e308",
      "1e308", "1e309", "2e-400", "4.9e-324", "1e-7", "100000000000000000000.0", "1.0",
      "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "1_0", "NaN", "Infinity",
      // strings and escapes
      R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\u00E9")", R"("\ud83d\ude00")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\u0000")", R"("\u001f")",
      "\"caf\xc3\xa9\"", "\"\xf0\x9f\x98\x80\"", "\"\xc3\"", "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"", "\"tab\there\"", "\"\x7f\"", R"("\x")",
      R"("\U0041")", "\"unterminated",
      // objects, duplicates, order, nesting
      R"({})", R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"a":{"y":1,"x":2},"a":[3]})",
      R"({"b":{"d":1,"c":{"f":2,"e":3}},"a":null})", R"({"\u0062":1,"a":2})",
      R"({"a":1,"b":2,"a":3})", R"({"":1," ":2})", "{\"\xc3\xa9\":1,\"z\":2}",
      R"([1,[2,[3,{"b":true,"a":false}]]])", R"([])", R"([,])", R"([1,])", R"({"a":1,})",
      R"({"a" 1})", R"({a:1})", R"({"a":1}})", "true", "false", "null", "nul", "truex",
      // white space and what follows the value
      " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", "{} {}", "{}x", std::string("{}\0x", 4),
      std::string("\0{}", 3), "\xef\xbb\xbf{}", "\f{}", "",
  };
  for (const std::string& text : cases) expect_agreement(text);

  std::string deep;
  for (int depth : {128, 129}) {
    deep = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    expect_agreement(deep);
  }
  EXPECT_TRUE(canonical_by_scan(std::string(128, '[') + std::string(128, ']')).has_value());
}

TEST(JsonScan, RandomAndDamagedDocumentsAgreeWithTheReader) {
  nimbrook::test_support::DocumentMaker maker(77);
  for (int i = 0; i < 4000; ++i) {
    const std::string doc = maker.value(0);
    expect_agreement(doc);
    expect_agreement(maker.mutate(doc));
    expect_agreement(maker.mutate(maker.mutate(doc)));
  }
}

// A quote, a backslash, an escape, a control byte or a byte of a multi-byte
// character anywhere in a string (after runs of plain bytes of every
// length) is seen as the reader sees it.
TEST(JsonScan, StringsWithSpecialBytesAnywhereAgreeWithTheReader) {
  const std::vector<std::string> specials = {"\"", "\\", "\\n", "\\u00e9", "\\x",
                                             std::string(1, '\0'), "\x1f", "\x7f",
                                             "\xc3\xa9", "\xe2\x82\xac", "\xc3", "\xff"};
  std::mt19937 rng(5);
  for (std::size_t before = 0; before < 20; ++before) {
    for (const std::string& special : specials) {
      for (std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
        const std::string body = std::string(before, 'a') + special + std::string(after, 'z');
        expect_agreement("\"" + body + "\"");
        expect_agreement("[\"" + body + "\",1]");
        expect_agreement("\"" + body);  // never closed
      }
    }
  }
  const std::string alphabet = "ab ~\"\\\x01\x80\xc3\xa9";
  for (int i = 0; i < 20000; ++i) {
    std::string body(rng() % 30, 'x');
    for (char& c : body) {
      if (rng() % 6 == 0) c = alphabet[rng() % alphabet.size()];
    }
    expect_agreement("{\"k\":\"" + body + "\"}");
  }
}

TEST(JsonScan, ObjectMembersAreReportedWithTheirValueTexts) {
  nimbrook::test_support::DocumentMaker maker(5);
  std::vector<std::string> docs;
  // The object itself is the first of the 128 levels the reader allows.
  for (std::size_t levels : {127, 128}) {
    docs.push_back(R"({"x":1,"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}");
    docs.push_back(std::string(levels + 1, '[') + std::string(levels + 1, ']'));
  }
  for (int i = 0; i < 3000; ++i) docs.push_back(i % 2 ? maker.value(0) : maker.mutate(maker.value(0)));
  for (const std::string& doc : docs) {
    std::map<std::string, std::string> last;  // key -> canonical text of its last value
    bool is_object = false;
    const bool answered = scan_object_members(
        doc, is_object, [&](const JsonStringToken& key, std::string_view value) {
          std::string canonical;
          ASSERT_TRUE(append_canonical_json(value, canonical)) << value;
          last[decode_json_string(key)] = canonical;
        });
    auto parsed = parse_json(doc, DuplicateKeys::KeepLast);
    if (!answered) {
      if (parsed) {
        ASSERT_TRUE(may_be_declined(doc)) << doc;
      }
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << doc;
    ASSERT_EQ(is_object, parsed->is_object()) << doc;
    if (!is_object) continue;
    std::map<std::string, std::string> expected;
    for (const auto& [key, value] : parsed->items()) {
      expected[key] = write_json(value, JsonLayout::Compact, KeyOrder::Sorted);
    }
    ASSERT_EQ(last, expected) << doc;
  }
}

TEST(JsonScan, NumbersKeepTheReadersKinds) {
  struct Case {
    std::string text;
    JsonNumberToken::Kind kind;
    double value;
  };
  const std::vector<Case> cases = {
      {"0", JsonNumberToken::Kind::Unsigned, 0.0},
      {"-0", JsonNumberToken::Kind::Float, -0.0},
      {"-3", JsonNumberToken::Kind::Signed, -3.0},
      {"18446744073709551615", JsonNumberToken::Kind::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", JsonNumberToken::Kind::Float, 18446744073709551616.0},
      {"-9223372036854775809", JsonNumberToken::Kind::Float, -9223372036854775809.0},
      {"2.5e1", JsonNumberToken::Kind::Float, 25.0},
  };
  for (const Case& c : cases) {
    JsonScanner scan(c.text);
    JsonNumberToken token;
    ASSERT_TRUE(scan.number(token)) << c.text;
    EXPECT_EQ(token.kind, c.kind) << c.text;
    EXPECT_EQ(token.as_double(), c.value) << c.text;
    EXPECT_EQ(std::signbit(token.as_double()), std::signbit(c.value)) << c.text;
  }
}

}  // namespace
}  // namespace nimbrook::util
