/*
 * Checks `tokenize_sql` and `escape_sql_literal` against tables of inputs and expected outputs.
 * Each input's tokens are rendered in their short form by `token_text` and joined by blanks, or
 * replaced by the error's detail, and the result is compared as one string. The cases fix which
 * operator pairs merge, where numbers and identifiers end, how string escapes and every kind of
 * whitespace behave, which characters are refused, and how ill-formed bytes turn into U+FFFD. A
 * round trip shows that each escaped literal reads back as its own text.
 */
#include "sql/parser/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrook::sql {
namespace {

// The tokens of `text` in their short form, separated by blanks, or the
// error's message prefixed by "error: ".
std::string tokens_of(std::string_view text) {
  auto tokens = tokenize_sql(text);
  // Any failure must be of kind SqlParse, so a matching message with the wrong kind still fails;
  // `detail()` gives the bare message without the display prefix.
  if (!tokens) {
    EXPECT_EQ(tokens.error().kind(), ErrorKind::SqlParse);
    return "error: " + tokens.error().detail();
  }
  std::string out;
  for (const Token& t : *tokens) {
    // A blank goes only between tokens, so input that yields no token, such as "" or ";", compares
    // equal to an empty expectation.
    if (!out.empty()) out += ' ';
    out += token_text(t);
  }
  return out;
}

struct TokenCase {
  std::string_view text;
  std::string_view expected;
};

TEST(Tokenizer, ProducesTheTokensOfEachRule) {
  // In these cases a lone or final ';' yields no token, though "1;;" keeps one; "x-1" and "a--b"
  // stay single identifiers while spaced minus signs split; "'it''s'" is two strings, and a
  // backslash takes the next character literally.
  const TokenCase cases[] = {
      {"", ""},
      {"SELECT a FROM t", "Ident(SELECT) Ident(a) Ident(FROM) Ident(t)"},
      {"select 1;", "Ident(select) Number(1)"},
      {"select 1", "Ident(select) Number(1)"},
      {"1;;", "Number(1) Symbol(;)"},
      {";", ""},
      {"a != b", "Ident(a) NotEq Ident(b)"},
      {"a <> b", "Ident(a) NotEq Ident(b)"},
      {"a<=b>=c", "Ident(a) LtEq Ident(b) GtEq Ident(c)"},
      {"a == b", "Ident(a) Symbol(=) Symbol(=) Ident(b)"},
      {"a =< b", "Ident(a) Symbol(=) Symbol(<) Ident(b)"},
      {"a <", "Ident(a) Symbol(<)"},
      {"x >", "Ident(x) Symbol(>)"},
      {"(),;=*.<>+-/%", "Symbol(() Symbol()) Symbol(,) Symbol(;) Symbol(=) Symbol(*) Symbol(.) NotEq "
                        "Symbol(+) Symbol(-) Symbol(/) Symbol(%)"},
      {"x-1", "Ident(x-1)"},
      {"x - 1", "Ident(x) Symbol(-) Number(1)"},
      {"a -b", "Ident(a) Symbol(-) Ident(b)"},
      {"a--b", "Ident(a--b)"},
      {"_x9_y SYSTEM_TIME", "Ident(_x9_y) Ident(SYSTEM_TIME)"},
      {"9abc", "Number(9) Ident(abc)"},
      {"1.5.2", "Number(1.5) Symbol(.) Number(2)"},
      {"1.", "Number(1) Symbol(.)"},
      {".5", "Symbol(.) Number(5)"},
      {"1e5", "Number(1) Ident(e5)"},
      {"007.250", "Number(007.250)"},
      {"$3 $12", "Ident($3) Ident($12)"},
      {"'abc", "String(abc)"},
      {"'it''s'", "String(it) String(s)"},
      {"'it\\'s'", "String(it's)"},
      {"'a\\nb'", "String(anb)"},
      {"'ab\\", "String(ab\\)"},
      {"'\\\\'", "String(\\)"},
      {"''", "String()"},
      {"'a;b' ;", "String(a;b)"},
      {"'é ü' x", "String(é ü) Ident(x)"},
      {"'日本' col_1", "String(日本) Ident(col_1)"},
      {"a\tb\nc\rd\u00a0e\u3000f\u2028g\u0085h\u000bi\u000cj", "Ident(a) Ident(b) Ident(c) Ident(d) "
                                                   "Ident(e) Ident(f) Ident(g) Ident(h) Ident(i) Ident(j)"},
  };
  // EXPECT rather than ASSERT, so one run reports every failing case.
  for (const TokenCase& c : cases) EXPECT_EQ(tokens_of(c.text), c.expected) << "input: " << c.text;
}

TEST(Tokenizer, RefusesCharactersNoRuleAccepts) {
  // Each message names the first refused character; an ill-formed or truncated byte, such as the
  // lone lead byte in "'ok' \xc3", is shown as the UTF-8 encoding of U+FFFD.
  const TokenCase cases[] = {
      {"a ! b", "error: unexpected character !"},
      {"a !", "error: unexpected character !"},
      {"$", "error: unexpected character $"},
      {"$x", "error: unexpected character $"},
      {"SELECT #", "error: unexpected character #"},
      {"SELECT é", "error: unexpected character é"},
      {"\"quoted\"", "error: unexpected character \""},
      {"`a`", "error: unexpected character `"},
      {"a [1]", "error: unexpected character ["},
      {"a\u200bb", "error: unexpected character \u200b"},
      {"x \xff", "error: unexpected character \xef\xbf\xbd"},  // ill-formed byte reads as U+FFFD
      {"'ok' \xc3", "error: unexpected character \xef\xbf\xbd"},
  };
  for (const TokenCase& c : cases) EXPECT_EQ(tokens_of(c.text), c.expected) << "input: " << c.text;
}

TEST(Tokenizer, KeepsIllFormedBytesInsideStringsAsReplacementCharacters) {
  auto tokens = tokenize_sql("'a\xffz' b");
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 2u);
  // Inside a literal, the bad byte becomes the replacement character instead of causing an error,
  // and tokenizing continues to "b".
  EXPECT_EQ((*tokens)[0], Token::string_literal("a\xef\xbf\xbdz"));
  EXPECT_EQ((*tokens)[1], Token::ident("b"));
}

TEST(Tokenizer, ErrorDisplayCarriesTheSqlParsePrefix) {
  auto tokens = tokenize_sql("#");
  ASSERT_FALSE(tokens);
  // `to_string` puts "sql parse error: " before the detail that `tokens_of` compares.
  EXPECT_EQ(tokens.error().to_string(), "sql parse error: unexpected character #");
}

TEST(EscapeSqlLiteral, BackslashesThenQuotesAreEscaped) {
  EXPECT_EQ(escape_sql_literal("it's"), "it\\'s");
  // Backslashes are doubled before quotes are escaped, so a, \, ', b becomes a, \, \, \, ', b. In
  // the other order, the backslash added before the quote would itself be doubled, and the quote
  // would end the literal.
  EXPECT_EQ(escape_sql_literal("a\\'b"), "a\\\\\\'b");
  EXPECT_EQ(escape_sql_literal("plain"), "plain");
  // Inside quotes, every escaped text reads back as itself.
  for (const std::string text : {"it's", "a\\'b", "\\", "'", "x\\", "\\'\\'", "caf\xc3\xa9"}) {
    const auto tokens = tokenize_sql("'" + escape_sql_literal(text) + "'");
    ASSERT_TRUE(tokens.has_value()) << text;
    EXPECT_EQ(*tokens, std::vector<Token>{Token::string_literal(text)}) << text;
  }
}

}  // namespace
}  // namespace nimbrook::sql
