// Statement extraction from model answers: code fences, keyword search,
// the first ";", think blocks and the end-of-turn marker.
#include <gtest/gtest.h>

#include <string>

#include "ai/sql_extract.h"

namespace nimbrook::ai {
namespace {

// One row of a table-driven case list: `what` labels the case in the failure message, `input` is
// the raw model text and `expected` is the exact string the function under test must return.
struct ExtractCase {
  const char* what;
  std::string input;
  std::string expected;
};

// The expected values set out the order of extraction: trim, drop code fences, start at the
// earliest SQL keyword found in any ASCII case, and cut just after the first ';'. A keyword inside
// a longer word also matches, so "without" starts the result because it holds WITH. For "Try:
// DESCRIBE t; or SELECT 1", DESCRIBE comes earliest, so the result ends at "DESCRIBE t;".
TEST(LlmExtract, ExtractSqlFromTextFindsOneStatement) {
  const ExtractCase cases[] = {
      {"plain statement", "SELECT * FROM users", "SELECT * FROM users"},
      {"white space around", " \n\tSELECT 1; \n", "SELECT 1;"},
      {"sql fence", "```sql\nSELECT 1;\n```", "SELECT 1;"},
      {"upper-case SQL after the fence stays in front, the search skips it",
       "```SQL\nSELECT 1;\n```", "SELECT 1;"},
      {"bare fence", "```\nDELETE FROM t;\n```", "DELETE FROM t;"},
      {"only a closing fence", "SHOW TABLES\n```", "SHOW TABLES"},
      {"fence without closing", "```sql\nSELECT 2", "SELECT 2"},
      {"a fence mark alone", "```", ""},
      {"two bytes are left alone", "``", "``"},
      {"keywords in any ASCII case; text after the first ';' dropped",
       "Here you go: select name from users; -- done", "select name from users;"},
      {"earliest keyword wins", "Try: DESCRIBE t; or SELECT 1", "DESCRIBE t;"},
      {"a keyword inside a longer word counts (without contains WITH)",
       "Sure, without explanation: SELECT 1;", "without explanation: SELECT 1;"},
      {"no keyword and no ';': the whole text", "Sure!", "Sure!"},
      {"no keyword, a ';'", "foo; bar", "foo;"},
      {"accented preamble: starts exactly at the keyword", "Voilà, café: SELECT 1;",
       "SELECT 1;"},
      {"non-ASCII letters never match a keyword", "ſelect 1", "ſelect 1"},
      {"every keyword", "x copy t TO 'f'", "copy t TO 'f'"},
      {"ANALYZE", "now ANALYZE t", "ANALYZE t"},
      {"empty", "", ""},
      {"white space only", " \u3000\n", ""},
  };
  // Every case runs even after one fails, and `what` names the case that broke.
  for (const ExtractCase& c : cases) {
    EXPECT_EQ(extract_sql_from_text(c.input), c.expected) << c.what;
  }
}

// The end-of-turn marker cuts the answer first, so anything after it is lost even if it is SQL.
// Text outside a think block wins, and the inside is used only when nothing is left outside. With
// an unclosed think tag, the text before the tag wins unless that text is empty. A closing tag
// counts only when it comes after an opening one.
TEST(LlmExtract, SqlFromAnswerHandlesThinkBlocksAndTheEndMarker) {
  const ExtractCase cases[] = {
      {"empty think block, then the statement and the end marker",
       "<think>\n\n</think>\n\nSELECT * FROM orders;<|im_end|>", "SELECT * FROM orders;"},
      {"text after the end marker is dropped", "SELECT 1<|im_end|>SELECT 2", "SELECT 1"},
      {"only the end marker", "<|im_end|>", ""},
      {"empty answer", "", ""},
      {"statement only inside the think block", "<think>SELECT 3;</think>", "SELECT 3;"},
      {"statement outside preferred over the one inside",
       "<think>SELECT inner;</think> UPDATE t SET a = 1", "UPDATE t SET a = 1"},
      {"unclosed think: the text before it", "DELETE FROM t <think> SELECT 9",
       "DELETE FROM t"},
      {"unclosed think, nothing before: the text after it", "<think>\nSELECT 9;",
       "SELECT 9;"},
      {"a stray closing tag before the opening one is ignored",
       "</think>x<think>SELECT 4;</think>", "</think>x"},
      {"closing tag right after the opening one", "<think></think>SHOW TABLES",
       "SHOW TABLES"},
      {"closing tag must begin after the opening tag", "<think>SELECT 5", "SELECT 5"},
      {"fenced answer inside the think block", "<think>```sql\nSELECT 6;\n```</think>",
       "SELECT 6;"},
      {"think block with white space only and nothing after", "<think>\n\n</think>\n\n", ""},
  };
  // The whole answer goes through the same extraction as above once the think block and the end
  // marker are handled, as the fenced case inside the block shows.
  for (const ExtractCase& c : cases) {
    EXPECT_EQ(sql_from_answer(c.input), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace nimbrook::ai
