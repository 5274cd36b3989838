// The SQL tokenizer: turns the text of one statement into `Token`s. It works
// over the decoded characters of the text (ill-formed UTF-8 reads as U+FFFD).
// Keywords are not a token kind: every word is an `Ident`, compared by the
// parser ignoring ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace nimbrook::sql {

enum class TokenKind : std::uint8_t {
  Ident,          // identifiers, keywords and $n placeholders
  Number,         // the digits as written
  StringLiteral,  // escapes resolved
  Symbol,         // one of ( ) , ; = * . < > + - / %
  NotEqOp,        // != and <>
  LtEqOp,         // <=
  GtEqOp,         // >=
};

struct Token {
  TokenKind kind = TokenKind::Ident;
  std::string text;  // Ident, Number, StringLiteral: the payload; Symbol: its character

  static Token ident(std::string text) { return {TokenKind::Ident, std::move(text)}; }
  static Token number(std::string text) { return {TokenKind::Number, std::move(text)}; }
  static Token string_literal(std::string text) {
    return {TokenKind::StringLiteral, std::move(text)};
  }
  static Token symbol(char c) { return {TokenKind::Symbol, std::string(1, c)}; }
  static Token op(TokenKind kind) { return {kind, {}}; }

  bool is_symbol(char c) const { return kind == TokenKind::Symbol && text.size() == 1 && text[0] == c; }

  friend bool operator==(const Token&, const Token&) = default;
};

// The tokens of one statement text, without one trailing `;` token.
// Fails (SqlParse) with "unexpected character " followed by the character
// when no rule accepts a character (outside string literals only ASCII is
// allowed). An unterminated string literal simply ends at the end of text.
[[nodiscard]] Result<std::vector<Token>> tokenize_sql(std::string_view text);

// Every backslash doubled, then every single quote preceded by a backslash:
// the text reads back to `text` inside a single-quoted SQL string.
std::string escape_sql_literal(std::string_view text);

// A short readable form of a token for diagnostics and tests: Ident(x),
// Number(1.5), String(abc), Symbol(;), NotEq, LtEq, GtEq.
std::string token_text(const Token& token);

}  // namespace nimbrook::sql
