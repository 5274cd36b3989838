#include "facet/text_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrook::facet::fts {
namespace {

using Tokens = std::vector<std::string>;

TEST(TokenizeText, SplitsCleansLowerCasesAndDropsShortTokens) {
  struct Row { std::string text; Tokens want; };
  const Row rows[] = {
      {"The Runners were running", {"the", "runners", "were", "running"}},
      {"e-mail", {"email"}},
      {"a 7 \xC3\xA9", {"\xC3\xA9"}},  // é is two bytes and stays
      {"  Hello,\tWORLD!\n", {"hello", "world"}},
      {"ab\xC2\xA0" "cd\xE3\x80\x80" "ef\xE2\x80\xA8gh", {"ab", "cd", "ef", "gh"}},  // Unicode spaces
      {"x\xE2\x80\x8By", {"xy"}},       // zero-width space is not white space but is dropped
      {"caf\xC3\xA9s STRA\xC3\x9F" "E", {"caf\xC3\xA9s", "stra\xC3\x9F" "e"}},
      {"\xC2\xBD\xE2\x85\xAB \xD9\xA3\xD9\xA4", {"\xC2\xBD\xE2\x85\xBB", "\xD9\xA3\xD9\xA4"}},  // ½Ⅻ lower-cases to ½ⅻ; Arabic digits
      {"--- ... !!", {}},
      {"repeat repeat", {"repeat", "repeat"}},
      {"", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(tokenize_text(row.text), row.want) << row.text;
}

TEST(Stem, RemovesOneSuffixByLengthRules) {
  struct Row { const char* word; const char* want; };
  const Row rows[] = {
      {"running", "runn"}, {"nation", "na"}, {"boxes", "box"}, {"glass", "glass"},
      {"bus", "bus"}, {"does", "doe"}, {"HOPED", "hop"}, {"the", "the"},
      {"runners", "runner"}, {"were", "were"}, {"runs", "run"}, {"run", "run"},
      {"sing", "sing"},            // "ing" needs 6 bytes
      {"string", "str"},
      {"kindness", "kind"}, {"payment", "pay"}, {"quickly", "quick"},
      {"motioned", "motion"},      // one rule only: not stemmed again
      {"lied", "lied"},            // "ed" needs 5 bytes
      {"cats", "cat"}, {"miss", "miss"}, {"is", "is"},
      {"caf\xC3\xA9s", "caf\xC3\xA9"},  // byte lengths: 6
      {"\xC3\xA9s", "\xC3\xA9s"},       // 3 bytes: too short
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(stem(row.word), row.want) << row.word;
}

}  // namespace
}  // namespace nimbrook::facet::fts
