/*
 * Tests the Unicode helpers: white-space membership, the alphabetic and numeric properties with
 * the general category, full case mapping of UTF-8 text, and trimming and splitting at Unicode
 * white space. The case tests share one table through check_case_rows. The table runs once as is
 * and once with ICU's process-wide default locale switched to Turkish, so the same expectations
 * must hold under both.
 */
#include "util/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>
#include <vector>

namespace nimbrook::util {
namespace {

// Membership is checked both ways: every code point in the first list must be white space and none
// in the second. The hex value is streamed on failure so the failing code point shows in the log.
TEST(Unicode, WhiteSpaceIsExactlyTheWhiteSpaceProperty) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                            0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t other[] = {0x08, 0x0E, 0x1C, 0x1F, 'a', 0x200B, 0x180E, 0xFEFF, 0x2060, 0xFFFD};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : other) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, AlphanumericCoversLettersAndTheThreeNumberCategories) {
  // Alphabetic, numeric and the general category are stated separately for each row. The loop
  // expects alphanumeric to be their OR, so the Nl row, which is both, still counts once. The two
  // Mn rows show that Alphabetic is a property of its own and not a category test: they share a
  // category but differ in alphabetic.
  struct Row { char32_t c; bool alphabetic; bool numeric; GeneralCategory gc; };
  const Row rows[] = {
      {'a', true, false, GeneralCategory::Ll},
      {'Z', true, false, GeneralCategory::Lu},
      {'7', false, true, GeneralCategory::Nd},
      {U'\u00E9', true, false, GeneralCategory::Ll},   // é
      {U'\u00DF', true, false, GeneralCategory::Ll},   // ß
      {U'\u01C5', true, false, GeneralCategory::Lt},   // Dž
      {U'\u4E2D', true, false, GeneralCategory::Lo},   // CJK
      {U'\u0345', true, false, GeneralCategory::Mn},   // a mark that is Alphabetic
      {U'\u0301', false, false, GeneralCategory::Mn},  // combining acute: neither
      {U'\u0663', false, true, GeneralCategory::Nd},   // Arabic-Indic three
      {U'\u216B', true, true, GeneralCategory::Nl},    // Roman numeral twelve
      {U'\u00BD', false, true, GeneralCategory::No},   // one half
      {U'\u00B2', false, true, GeneralCategory::No},   // superscript two
      {'-', false, false, GeneralCategory::Pd},
      {'_', false, false, GeneralCategory::Pc},
      {'$', false, false, GeneralCategory::Sc},
      {U'\u200D', false, false, GeneralCategory::Cf},  // zero-width joiner
      {' ', false, false, GeneralCategory::Zs},
      {0x0378, false, false, GeneralCategory::Cn},     // unassigned
  };
  for (const auto& row : rows) {
    const unsigned code = static_cast<unsigned>(row.c);
    EXPECT_EQ(is_alphabetic(row.c), row.alphabetic) << std::hex << code;
    EXPECT_EQ(is_numeric(row.c), row.numeric) << std::hex << code;
    EXPECT_EQ(is_alphanumeric(row.c), row.alphabetic || row.numeric) << std::hex << code;
    EXPECT_EQ(general_category(row.c), row.gc) << std::hex << code;
  }
}

// Input and expected results as UTF-8 byte strings, so rows can hold mappings that change length
// and ill-formed bytes.
struct CaseRow { std::string in; std::string upper; std::string lower; };

// Some rows change length, such as the ligature growing from 3 bytes to 2 letters. In the
// ill-formed-byte row the lone byte must come out as the three-byte replacement in both
// directions, while the ASCII around it is still mapped.
void check_case_rows() {
  const CaseRow rows[] = {
      {"abc XYZ 09", "ABC XYZ 09", "abc xyz 09"},
      {"stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},                  // straße
      {"\xC3\x80" "B", "\xC3\x80" "B", "\xC3\xA0" "b"},                      // ÀB
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},                                    // ΟΔΟΣ -> οδος (final sigma)
      {"i", "I", "i"},                                                       // never the Turkish dotted I
      {"I", "I", "i"},                                                       // never the Turkish dotless i
      {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},                                 // İ lower-cases to i + dot above
      {"\xC5\x89", "\xCA\xBCN", "\xC5\x89"},                                 // ŉ upper-cases to ʼN
      {"\xEF\xAC\x81", "FI", "\xEF\xAC\x81"},                                // ﬁ ligature
      {"a\xFF" "b", "A\xEF\xBF\xBD" "B", "a\xEF\xBF\xBD" "b"},              // ill-formed byte
      {"", "", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_upper(row.in), row.upper) << row.in;
    EXPECT_EQ(to_lower(row.in), row.lower) << row.in;
  }
}

TEST(Unicode, FullCaseMappingsUseTheRootLocale) { check_case_rows(); }

// The default locale is process-wide, so it is saved and restored for the tests that follow.
// EXPECT failures inside check_case_rows do not return early, so the restore still runs.
TEST(Unicode, CaseMappingsIgnoreTheProcessDefaultLocale) {
  const std::string saved = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  check_case_rows();
  uloc_setDefault(saved.c_str(), &status);
}

// 100000 copies of a 3-byte unit make 300000 bytes. Each unit maps to 4 bytes, so the result must
// be 300000 / 3 * 4 = 400000 bytes, and its last unit must be mapped too.
TEST(Unicode, LongTextsMapCompletely) {
  std::string in;
  for (int i = 0; i < 100000; ++i) in += "\xC5\x89 ";  // ŉ grows to ʼN
  const std::string up = to_upper(in);
  EXPECT_EQ(up.size(), in.size() / 3 * 4);
  EXPECT_EQ(up.substr(up.size() - 4), "\xCA\xBCN ");
}

// Trimming removes only leading and trailing white space, keeping the inner tab and no-break
// spaces. Splitting treats each of those as a separator and drops the empty fields between the two
// no-break spaces.
TEST(Unicode, TrimAndSplitAtUnicodeWhiteSpace) {
  const std::string text = "\xE3\x80\x80 a\xC2\xA0\xC2\xA0" "b\tc\xE2\x80\xA8";  // U+3000, U+00A0, U+2028
  EXPECT_EQ(trim_white_space(text), "a\xC2\xA0\xC2\xA0" "b\tc");
  EXPECT_EQ(trim_white_space_start(text), "a\xC2\xA0\xC2\xA0" "b\tc\xE2\x80\xA8");
  EXPECT_EQ(trim_white_space_end(text), "\xE3\x80\x80 a\xC2\xA0\xC2\xA0" "b\tc");
  EXPECT_EQ(split_white_space(text), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(trim_white_space(" \t\n"), "");
  // Trailing ASCII white space after a multi-byte white space, and after
  // an ill-formed sequence (a character that is not white space).
  EXPECT_EQ(trim_white_space_end("a\xE2\x80\xA8 \r\n"), "a");
  // A cut-short sequence is not white space, so only the ASCII after it is removed and its bytes
  // are kept.
  EXPECT_EQ(trim_white_space_end("x\xE3\x80 \t"), "x\xE3\x80");
  // Nothing trails here, and the lone lead byte must not pull the final 'a' into a sequence to be
  // dropped.
  EXPECT_EQ(trim_white_space_end("\xC3" "a"), "\xC3" "a");
  // Input that is all white space gives no fields, not one empty field.
  EXPECT_TRUE(split_white_space(" \t\n").empty());
  EXPECT_EQ(split_white_space("x"), (std::vector<std::string_view>{"x"}));
  // U+200B (zero-width space) is not white space.
  EXPECT_EQ(split_white_space("a\xE2\x80\x8B" "b"), (std::vector<std::string_view>{"a\xE2\x80\x8B" "b"}));
}

}  // namespace
}  // namespace nimbrook::util
