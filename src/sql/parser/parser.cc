// The `Parser`'s token primitives and nesting bookkeeping.
#include "sql/parser/parser.h"

#include <charconv>

#include "sql/parser/ascii_case.h"

namespace nimbrook::sql {

NimbrookError parse_error(std::string message) {
  return NimbrookError::sql_parse(std::move(message));
}

// Returns null once pos + offset reaches the token count, so every peek helper reports false at
// the end instead of reading past it.
const Token* Parser::peek(std::size_t offset) const {
  std::size_t at = pos + offset;
  return at < tokens.size() ? &tokens[at] : nullptr;
}

// Only Ident tokens match, so a string literal such as 'SELECT' is never taken as a keyword.
bool Parser::peek_kw(std::string_view word, std::size_t offset) const {
  const Token* t = peek(offset);
  return t != nullptr && t->kind == TokenKind::Ident && equals_ignore_ascii_case(t->text, word);
}

bool Parser::peek_symbol(char c, std::size_t offset) const {
  const Token* t = peek(offset);
  return t != nullptr && t->is_symbol(c);
}

bool Parser::peek_ident(std::size_t offset) const {
  const Token* t = peek(offset);
  return t != nullptr && t->kind == TokenKind::Ident;
}

bool Parser::eat_kw(std::string_view word) {
  if (!peek_kw(word)) return false;
  ++pos;
  return true;
}

bool Parser::eat_symbol(char c) {
  if (!peek_symbol(c)) return false;
  ++pos;
  return true;
}

Status Parser::expect_kw(std::string_view word) {
  if (!eat_kw(word)) return fail(parse_error("expected keyword " + ascii_upper(word)));
  return {};
}

Status Parser::expect_symbol(char c) {
  if (!eat_symbol(c)) return fail(parse_error(std::string("expected symbol ") + c));
  return {};
}

Result<std::string> Parser::expect_ident() {
  if (!peek_ident()) return fail(parse_error("expected identifier"));
  return tokens[pos++].text;
}

Result<std::string> Parser::expect_string() {
  const Token* t = peek();
  if (t == nullptr || t->kind != TokenKind::StringLiteral) {
    return fail(parse_error("expected string literal"));
  }
  ++pos;
  // `t` points into `tokens`; advancing pos does not change the vector, so the text is still there
  // to return.
  return t->text;
}

Result<std::uint64_t> Parser::expect_number_u64() {
  const Token* t = peek();
  if (t == nullptr || t->kind != TokenKind::Number) return fail(parse_error("expected numeric literal"));
  std::uint64_t value = 0;
  const char* end = t->text.data() + t->text.size();
  // The whole token must convert. A number token such as 1.5 stops at the dot and fails with
  // "invalid number", as does a value above the u64 range; pos then stays on the token.
  auto [stop, ec] = std::from_chars(t->text.data(), end, value);
  if (ec != std::errc() || stop != end) return fail(parse_error("invalid number"));
  ++pos;
  return value;
}

Result<Parser::Nest> Parser::enter() {
  // Fails when level_ already equals the limit, so levels 1 through kMaxNestingDepth are granted
  // and the next is refused. level_ is raised before the Nest is built, so the Nest's destructor
  // gives back exactly this level.
  if (level_ >= kMaxNestingDepth) return fail(parse_error(std::string(kNestingTooDeep)));
  ++level_;
  return Nest(this);
}

}  // namespace nimbrook::sql
