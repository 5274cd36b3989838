/*
 * Tests the UTF-8 helpers: lossy decoding with one replacement per maximal ill-formed subpart,
 * validity, single decoding steps, encoding, UTF-32 conversion, character counts, whole-character
 * prefixes and the streaming decoder. Validity is checked against the lossy table and against a
 * step-by-step reference. The streaming decoder must give the same text as one lossy decode
 * however the input is cut into pieces. decode_in_chunks drives those splits.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nimbrook::util {
namespace {

// The encoded replacement character. rep(n) builds the output expected for n replacements.
const std::string kFffd = "\xEF\xBF\xBD";

std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(Utf8, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  struct Row { std::string in; std::string out; };
  // Validity is expected exactly when lossy decoding leaves a row unchanged. In the row that
  // repeats a cut-short prefix, the first two bytes are interrupted by a new lead byte, giving one
  // replacement, and the following three bytes decode whole. The embedded NUL row is built with an
  // explicit length so the literal does not stop at the NUL.
  const Row rows[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // The standard's worked example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + rep(3) + "b" + rep(1) + "c" + rep(2) + "d"},
      {"\xC0\xAF", rep(2)},                 // overlong lead: each byte alone
      {"\xE0\x80\xAF", rep(3)},             // E0 needs A0..BF next
      {"\xED\xA0\x80", rep(3)},             // surrogate
      {"\xF4\x90\x80\x80", rep(4)},         // above U+10FFFF
      {"\xF5\x80", rep(2)},                 // F5 never starts a character
      {"\xE2\x82", rep(1)},                 // truncated at the end: one replacement
      {"\xF0\x9F\x98" "x", rep(1) + "x"},   // truncated before another character
      {"\xE2\x82\xE2\x82\xAC", rep(1) + "\xE2\x82\xAC"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF\xFE", rep(2)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decode_utf8_lossy(row.in), row.out) << testing::PrintToString(row.in);
    EXPECT_EQ(is_valid_utf8(row.in), row.in == row.out) << testing::PrintToString(row.in);
  }
}

// s is a four-byte character followed by the first two bytes of a three-byte one. At offset 4 the
// input ends, so the step is truncated with len 2. In the second text the 'x' interrupts the
// sequence, so it is not truncated and covers only the lead byte.
TEST(Utf8, StepsReportScalarValuesAndTruncation) {
  const std::string s = "\xF0\x9F\x98\x80\xE2\x82";
  Utf8Step first = decode_utf8_step(s, 0);
  EXPECT_EQ(first.cp, U'\U0001F600');
  EXPECT_EQ(first.len, 4u);
  EXPECT_TRUE(first.valid);
  Utf8Step second = decode_utf8_step(s, 4);
  EXPECT_FALSE(second.valid);
  EXPECT_TRUE(second.truncated);
  EXPECT_EQ(second.len, 2u);
  Utf8Step broken = decode_utf8_step("\xE2x", 0);
  EXPECT_FALSE(broken.truncated);
  EXPECT_EQ(broken.len, 1u);
}

TEST(Utf8, EncodesEveryLengthAndReplacesNonScalars) {
  struct Row { char32_t cp; std::string out; };
  // Pairs sit on each side of every length boundary (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000) and
  // at the top, 0x10FFFF. A surrogate and 0x110000 are not scalar values and encode as the
  // replacement.
  const Row rows[] = {
      {U'A', "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0xD800, kFffd}, {0x110000, kFffd},
  };
  for (const auto& row : rows) EXPECT_EQ(encode_utf8(row.cp), row.out) << std::hex << static_cast<unsigned>(row.cp);
  const std::string mixed = "x\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_to_u32(mixed), U"x\u00E9\U0001F600");
  EXPECT_EQ(u32_to_utf8(utf8_to_u32(mixed)), mixed);
  EXPECT_EQ(utf8_char_count(mixed), 3u);
  // Each maximal ill-formed subpart counts as one character, so these three bytes count 3,
  // matching the three replacements in the lossy table.
  EXPECT_EQ(utf8_char_count("\xE0\x80\xAF"), 3u);
}

// cuts must be nondecreasing and no larger than bytes.size(); repeated cuts feed empty pieces. The
// remainder after the last cut is fed, then finish flushes any bytes the decoder still holds.
std::string decode_in_chunks(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  Utf8StreamDecoder decoder;
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out += decoder.feed(std::string_view(bytes).substr(from, cut - from));
    from = cut;
  }
  out += decoder.feed(std::string_view(bytes).substr(from));
  out += decoder.finish();
  return out;
}

TEST(Utf8, AWholeCharacterPrefixNeverSplitsACharacter) {
  struct Row {
    std::string_view text;
    std::size_t max_bytes;
    std::size_t len;
  };
  // max_bytes is a byte budget. A unit of ill-formed bytes is never cut. With "a\xE2\x82z" and 2
  // bytes, 1 + 2 = 3 exceeds the budget, giving 1; with 3 bytes the whole cut-short unit fits,
  // giving 3.
  const Row rows[] = {
      {"abc", 3, 3},
      {"abc", 10, 3},
      {"abc", 0, 0},
      {"ab\xE2\x82\xAC", 4, 2},      // the euro sign needs bytes 2 to 4
      {"ab\xE2\x82\xAC", 5, 5},
      {"\xF0\x9F\x98\x80x", 3, 0},  // a four-byte character does not fit in three
      {"a\xFF\xFF" "b", 2, 2},      // an ill-formed byte counts as one character
      {"a\xE2\x82z", 2, 1},           // so does a cut-short sequence, whole
      {"a\xE2\x82z", 3, 3},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(utf8_whole_prefix_len(row.text, row.max_bytes), row.len)
        << testing::PrintToString(row.text) << " within " << row.max_bytes;
  }
}

// Validity is that of stepping through the text one character at a time,
// whatever runs of ASCII come before, between and after other bytes.
TEST(Utf8, ValidityIsThatOfDecodingStepByStep) {
  // The reference: advance by each step's len and fail at the first invalid step. Empty text is
  // valid.
  const auto by_steps = [](std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
      const Utf8Step step = decode_utf8_step(bytes, pos);
      if (!step.valid) return false;
      pos += step.len;
    }
    return true;
  };
  const std::vector<std::string> others = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                           "\xc3", "\xe2\x82", "\x80", "\xff",
                                           "\xed\xa0\x80", "\xc0\xaf"};
  for (std::size_t before = 0; before < 20; ++before) {
    for (const std::string& other : others) {
      // Each other sequence is placed after 0 to 19 ASCII bytes and followed by tails of 0, 1, 8
      // and 13 bytes, so it appears at many offsets.
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{13}}) {
        const std::string text = std::string(before, 'a') + other + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), by_steps(text)) << before << " " << after;
      }
    }
  }
  // A fixed seed keeps failures reproducible. Texts are 0 to 39 bytes long, with about one byte in
  // eight replaced by a random byte.
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 40, 'x');
    for (char& c : text) {
      if (rng() % 8 == 0) c = static_cast<char>(rng() % 256);
    }
    EXPECT_EQ(is_valid_utf8(text), by_steps(text));
  }
}

TEST(Utf8StreamDecoder, AnySplitGivesTheSameTextAsOneDecode) {
  std::vector<std::string> inputs = {
      "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80!",
      "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
      "\xF0\x9F\x98",
      "\xE2\x82\xE2\x82\xAC\xED\xA0\x80",
  };
  std::mt19937 rng(12345);
  for (int i = 0; i < 200; ++i) {
    std::string random_bytes;
    for (int j = 0; j < 12; ++j) random_bytes.push_back(static_cast<char>(rng() % 256));
    inputs.push_back(random_bytes);
  }
  for (const auto& in : inputs) {
    const std::string whole = decode_utf8_lossy(in);
    // Every pair of cuts a <= b splits the input into three pieces, some of them empty; for a
    // 12-byte input that is 91 splits. The every_byte run then feeds one byte at a time.
    for (std::size_t a = 0; a <= in.size(); ++a) {
      for (std::size_t b = a; b <= in.size(); ++b) {
        ASSERT_EQ(decode_in_chunks(in, {a, b}), whole) << testing::PrintToString(in) << " " << a << " " << b;
      }
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t k = 1; k < in.size(); ++k) every_byte.push_back(k);
    ASSERT_EQ(decode_in_chunks(in, every_byte), whole);
  }
}

// Only the cut-short tail is held back. The next feed completes it and emits it with what follows.
// finish turns held bytes into one replacement and empties the decoder. A continuation byte with
// nothing pending cannot begin a character, so it is replaced at once.
TEST(Utf8StreamDecoder, HoldsBackOnlyACharacterCutShort) {
  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.feed("ab\xE2\x82"), "ab");
  EXPECT_EQ(decoder.pending_bytes(), 2u);
  EXPECT_EQ(decoder.feed("\xAC" "c"), "\xE2\x82\xAC" "c");
  EXPECT_EQ(decoder.pending_bytes(), 0u);
  EXPECT_EQ(decoder.feed("\xF0\x9F"), "");
  EXPECT_EQ(decoder.finish(), kFffd);
  EXPECT_EQ(decoder.pending_bytes(), 0u);
  EXPECT_EQ(decoder.feed("\x80"), kFffd);  // a stray continuation byte is broken at once
}

}  // namespace
}  // namespace nimbrook::util
