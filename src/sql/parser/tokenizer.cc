/*
 * Converts statement text to tokens by decoding it to UTF-32 and walking it once, choosing a rule
 * by the current character. White space is skipped, and two-character comparison operators are
 * tried before single symbols. Quoted literals, numbers, $n placeholders and words follow, and any
 * other character fails the whole call. escape_sql_literal produces text that the literal rule
 * reads back unchanged, and token_text gives printable forms of tokens.
 */
#include "sql/parser/tokenizer.h"

#include "util/unicode.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace {

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_symbol_char(char32_t c) {
  switch (c) {
    case U'(': case U')': case U',': case U';': case U'=': case U'*': case U'.':
    case U'<': case U'>': case U'+': case U'-': case U'/': case U'%':
      return true;
    default:
      return false;
  }
}

// Appends chars[from, to) as ASCII; callers pass only ASCII runs.
void append_ascii(std::string& out, const std::u32string& chars, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) out.push_back(static_cast<char>(chars[i]));
}

}  // namespace

Result<std::vector<Token>> tokenize_sql(std::string_view text) {
  const std::u32string chars = util::utf8_to_u32(text);
  const std::size_t n = chars.size();
  std::vector<Token> tokens;
  std::size_t i = 0;
  // Looks one character ahead with a bounds check, so a lone < or > at the end falls through to
  // the single-symbol rule.
  auto next_is = [&](char32_t c) { return i + 1 < n && chars[i + 1] == c; };
  while (i < n) {
    const char32_t c = chars[i];
    if (util::is_white_space(c)) {
      ++i;
    } else if (c == U'!' && next_is(U'=')) {
      tokens.push_back(Token::op(TokenKind::NotEqOp));
      i += 2;
    } else if (c == U'<' && next_is(U'>')) {
      tokens.push_back(Token::op(TokenKind::NotEqOp));
      i += 2;
    } else if (c == U'<' && next_is(U'=')) {
      tokens.push_back(Token::op(TokenKind::LtEqOp));
      i += 2;
    } else if (c == U'>' && next_is(U'=')) {
      tokens.push_back(Token::op(TokenKind::GtEqOp));
      i += 2;
    } else if (is_symbol_char(c)) {
      tokens.push_back(Token::symbol(static_cast<char>(c)));
      ++i;
    } else if (c == U'\'') {
      // A literal ends at the next quote or, without error, at the end of
      // the text. A backslash takes the next character literally; a
      // backslash at the very end stays a backslash.
      std::string value;
      ++i;
      while (i < n && chars[i] != U'\'') {
        // Example: 'it\'s' yields it's, and 'a\\b' yields a\b.
        if (chars[i] == U'\\' && i + 1 < n) ++i;
        util::append_utf8(value, chars[i]);
        ++i;
      }
      if (i < n) ++i;  // the closing quote
      tokens.push_back(Token::string_literal(std::move(value)));
    } else if (is_ascii_digit(c)) {
      const std::size_t start = i;
      while (i < n && is_ascii_digit(chars[i])) ++i;
      // A dot joins the number only when a digit follows it. 1.5 is one Number, while 1. and 1.x
      // give Number(1) then Symbol(.). No sign is read, so -3 is Symbol(-) then Number(3).
      if (i + 1 < n && chars[i] == U'.' && is_ascii_digit(chars[i + 1])) {
        ++i;
        while (i < n && is_ascii_digit(chars[i])) ++i;
      }
      std::string digits;
      append_ascii(digits, chars, start, i);
      tokens.push_back(Token::number(std::move(digits)));
    } else if (c == U'$' && i + 1 < n && is_ascii_digit(chars[i + 1])) {
      const std::size_t start = i;
      ++i;
      while (i < n && is_ascii_digit(chars[i])) ++i;
      std::string placeholder;
      append_ascii(placeholder, chars, start, i);
      tokens.push_back(Token::ident(std::move(placeholder)));
    } else if (is_ascii_letter(c) || c == U'_') {
      const std::size_t start = i;
      // A hyphen continues a word, so a-b is one Ident; subtraction between names needs spaces, as
      // in a - b.
      while (i < n && (is_ascii_letter(chars[i]) || is_ascii_digit(chars[i]) || chars[i] == U'_' ||
                       chars[i] == U'-')) {
        ++i;
      }
      std::string word;
      append_ascii(word, chars, start, i);
      tokens.push_back(Token::ident(std::move(word)));
    } else {
      std::string message = "unexpected character ";
      util::append_utf8(message, c);
      return fail(NimbrookError::sql_parse(std::move(message)));
    }
  }
  // Only one final ; is dropped; x;; keeps its first semicolon as a Symbol token.
  if (!tokens.empty() && tokens.back().is_symbol(';')) tokens.pop_back();
  return tokens;
}

std::string token_text(const Token& token) {
  switch (token.kind) {
    case TokenKind::Ident: return "Ident(" + token.text + ")";
    case TokenKind::Number: return "Number(" + token.text + ")";
    case TokenKind::StringLiteral: return "String(" + token.text + ")";
    case TokenKind::Symbol: return "Symbol(" + token.text + ")";
    case TokenKind::NotEqOp: return "NotEq";
    case TokenKind::LtEqOp: return "LtEq";
    case TokenKind::GtEqOp: return "GtEq";
  }
  return "?";
}

std::string escape_sql_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each character is handled once, so backslashes are doubled and quotes escaped without
    // interfering. Example: a'b\c becomes a\'b\\c, which the literal rule reads back as a'b\c.
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out.push_back(c);
  }
  return out;
}

}  // namespace nimbrook::sql
