// The DOM-free JSON readers agree with the JSON reader: whatever they answer
// is what parse_json and the DOM would give, and they decline only texts
// the reader refuses or the few it takes in ways they do not mirror.
#include "util/json_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json_document_maker.h"
#include "small_stack.h"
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

std::optional<std::string> canonical_by_grammar(std::string_view text) {
  std::string out = "prefix:";
  if (!append_canonical_json(text, out, JsonBounds::Grammar)) {
    EXPECT_EQ(out, "prefix:") << "a refused text must leave the output as it was";
    return std::nullopt;
  }
  return out.substr(7);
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
  // By the grammar, every text the reader takes reads as the reader reads
  // it; one the reader refuses may still be JSON, and its canonical text is
  // then JSON with the same canonical text.
  const auto by_grammar = canonical_by_grammar(text);
  ASSERT_EQ(is_json_text(text), by_grammar.has_value()) << text;
  auto dom_by_grammar = parse_json_by_grammar(text, DuplicateKeys::KeepLast, kJsonMaxDepth + 8);
  ASSERT_EQ(dom_by_grammar.has_value(), by_grammar.has_value()) << text;
  if (by_reader) {
    ASSERT_EQ(by_grammar, by_reader) << text;
    ASSERT_EQ(write_json(*dom_by_grammar, JsonLayout::Compact, KeyOrder::Sorted), *by_reader) << text;
  } else if (by_grammar) {
    ASSERT_EQ(canonical_by_grammar(*by_grammar), by_grammar) << text;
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

// Texts the reader refuses only for bounds of its own are JSON by the
// grammar, and their canonical text keeps what they say: numbers beyond a
// double's range as written, lone surrogates as escapes, keys that differ
// only there apart. Texts that are not JSON stay refused.
TEST(JsonScan, GrammarTakesWhatTheReaderRefusesOnlyForItsOwnBounds) {
  const std::string deep_array = std::string(130, '[') + std::string(130, ']');
  std::string deep_object = "1";
  for (int i = 0; i < 130; ++i) deep_object = R"({"a":)" + deep_object + "}";
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // none: not JSON
  };
  const std::vector<Case> cases = {
      {deep_array, deep_array},
      {deep_object, deep_object},
      {R"({"b":1,"a":1E400})", R"({"a":1E400,"b":1})"},
      {R"([-1e999,1e-400,2.50])", R"([-1e999,0.0,2.5])"},
      {"123" + std::string(400, '0'), "123" + std::string(400, '0')},
      {R"("\uD800")", R"("\ud800")"},
      {R"(["\udc00x","\ud83d\u0041","\ud83d\ude00"])",
       "[\"\\udc00x\",\"\\ud83dA\",\"\xf0\x9f\x98\x80\"]"},
      // U+FFFD sorts after a kept lone surrogate and stays its own key.
      {R"({"\ufffd":2,"\udc00":1,"\udc00":3})", "{\"\\udc00\":3,\"\xef\xbf\xbd\":2}"},
      // not JSON by any bounds
      {"\xef\xbb\xbf{}", std::nullopt},
      {"[1,]", std::nullopt},
      {R"("\ud8")", std::nullopt},
      {"\"\xed\xa0\x80\"", std::nullopt},
      {std::string("{}\0", 3), std::nullopt},
      {"1e", std::nullopt},
      {std::string(130, '[') + std::string(129, ']'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_FALSE(parse_json(c.text, DuplicateKeys::KeepLast).has_value());
    EXPECT_FALSE(is_known_valid_json(c.text));
    EXPECT_EQ(is_json_text(c.text), c.canonical.has_value());
    EXPECT_EQ(canonical_by_grammar(c.text), c.canonical);
    if (c.canonical) {
      EXPECT_EQ(canonical_by_grammar(*c.canonical), c.canonical);
      bool is_object = false;
      EXPECT_TRUE(scan_object_members(
          c.text, is_object, [](const JsonStringToken&, std::string_view) {}, JsonBounds::Grammar));
      EXPECT_EQ(is_object, c.text.front() == '{');
    }
  }
}

TEST(JsonScan, GrammarNumbersBeyondADoubleAreItsInfinitiesAndKeepTheirText) {
  struct Case {
    std::string text;
    double value;
  };
  const std::vector<Case> cases = {
      {"1E400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1" + std::string(400, '0'), HUGE_VAL},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
  };
  for (const Case& c : cases) {
    JsonNumberToken token;
    JsonScanner reader_scan(c.text);
    EXPECT_FALSE(reader_scan.number(token)) << c.text;
    JsonScanner scan(c.text, JsonBounds::Grammar);
    ASSERT_TRUE(scan.number(token)) << c.text;
    EXPECT_EQ(token.kind, JsonNumberToken::Kind::Float) << c.text;
    EXPECT_EQ(token.text, c.text);
    EXPECT_EQ(token.f, c.value) << c.text;
    EXPECT_EQ(std::signbit(token.f), std::signbit(c.value)) << c.text;
  }
}

TEST(JsonScan, LoneSurrogatesDecodeReplacedKeptOrEscapedAndAreWrittenBackAsEscapes) {
  const std::string text = R"("a\ud800b\uDFFFc\ud83d\ude00")";
  JsonStringToken token;
  JsonScanner reader(text);
  EXPECT_FALSE(reader.string(token));
  JsonScanner scan(text, JsonBounds::Grammar);
  ASSERT_TRUE(scan.string(token));
  EXPECT_EQ(decode_json_string(token), "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xf0\x9f\x98\x80");
  const std::string kept = decode_json_string(token, LoneSurrogates::Keep);
  EXPECT_EQ(kept, "a\xed\xa0\x80" "b\xed\xbf\xbf" "c\xf0\x9f\x98\x80");
  std::string written;
  append_json_string(written, kept);
  EXPECT_EQ(written, "\"a\\ud800b\\udfffc\xf0\x9f\x98\x80\"");
  // Escaped: valid UTF-8 that still tells the surrogates apart.
  EXPECT_EQ(decode_json_string(token, LoneSurrogates::Escape),
            "a\\ud800b\\udfffc\xf0\x9f\x98\x80");
}

// Nesting far beyond the reader's bound is walked in loops: on a small stack
// every scan by the grammar takes it, and every scan by the reader refuses.
TEST(JsonScan, GrammarScansTakeAnyDepthWithoutRecursion) {
  constexpr std::size_t kDepth = 200000;
  const std::string deep = R"({"k":1,"d":)" + std::string(kDepth, '[') + R"({"x":[]})" +
                           std::string(kDepth, ']') + "}";
  run_on_small_stack([&deep] {
    EXPECT_TRUE(is_json_text(deep));
    EXPECT_FALSE(is_known_valid_json(deep));
    std::string canonical;
    ASSERT_TRUE(append_canonical_json(deep, canonical, JsonBounds::Grammar));
    EXPECT_EQ(canonical, R"({"d":)" + std::string(kDepth, '[') + R"({"x":[]})" +
                             std::string(kDepth, ']') + R"(,"k":1})");
    std::vector<std::string> keys;
    bool is_object = false;
    EXPECT_TRUE(scan_object_members(
        deep, is_object,
        [&keys](const JsonStringToken& key, std::string_view) { keys.push_back(decode_json_string(key)); },
        JsonBounds::Grammar));
    EXPECT_EQ(keys, (std::vector<std::string>{"k", "d"}));
    EXPECT_FALSE(scan_object_members(deep, is_object, [](const JsonStringToken&, std::string_view) {}));
    // A DOM stays as deep as its bound.
    EXPECT_FALSE(parse_json_by_grammar(deep, DuplicateKeys::KeepLast, 1000).has_value());
  });
}

}  // namespace
}  // namespace nimbrook::util
