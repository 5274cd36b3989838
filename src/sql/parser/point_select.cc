/*
 * Reads the one query shape SELECT names FROM table WHERE name = 'literal' in a single
 * left-to-right pass over the raw characters. It builds the same Select the grammar would: column
 * items, a named table and an equality filter. A Cursor holds the only position, and its word,
 * name, symbol and literal readers advance it. `name` checks the reserved-word set, so keywords
 * are never taken as names. Any step that fails makes read_point_select return nullopt, and the
 * caller then parses the text afresh.
 */
#include "sql/parser/point_select.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/parser/ascii_case.h"

namespace nimbrook::sql {
namespace {

// Every word the grammar gives a meaning anywhere (keywords, type and
// aggregate names); a name spelled like any of them is left to the full
// parser, since declining is always safe.
constexpr std::array<std::string_view, 112> kReserved = {
    "ADD", "AI", "ALL", "ALTER", "ANALYZE", "AND", "APPLICATION_TIME", "APPROX_COUNT_DISTINCT",
    "AS", "ASC", "ASK", "AT", "AVG", "BEGIN", "BETWEEN", "BIGINT", "BLOB", "BOOL", "BOOLEAN", "BY",
    "BYTES", "CASE", "CAST", "COLUMN", "COMMIT", "COPY", "COUNT", "CREATE", "CROSS", "DELETE",
    "DESC", "DESCRIBE", "DISTINCT", "DOUBLE", "DROP", "ELSE", "END", "EXCEPT", "EXPLAIN", "FALSE",
    "FIRST", "FLOAT", "FOR", "FORMAT", "FROM", "FULLTEXT", "GROUP", "GROUP_CONCAT", "HAVING",
    "ILIKE", "IN", "INDEX", "INNER", "INSERT", "INT", "INTEGER", "INTERSECT", "INTO", "IS", "JOIN",
    "JSON", "KEY", "LAST", "LEFT", "LIKE", "LIMIT", "MATCH", "MAX", "MIN", "NOT", "NULL", "OF",
    "ON", "OR", "ORDER", "OUTER", "OVER", "PARTITION", "PRIMARY", "REAL", "RETURNING", "RIGHT",
    "ROLLBACK", "SELECT", "SET", "SHOW", "STDDEV", "STDDEV_POP", "STDDEV_SAMP", "STRING",
    "STRING_AGG", "SUM", "SYSTEM_TIME", "TABLE", "TABLES", "TEXT", "THEN", "TIMESERIES", "TO",
    "TRUE", "UNION", "UPDATE", "VALID", "VALUES", "VARCHAR", "VARIANCE", "VAR_POP", "VAR_SAMP",
    "VIEW", "WHEN", "WHERE", "WITH",
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The characters the tokenizer keeps inside one word.
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_reserved(std::string_view word) {
  static const std::unordered_set<std::string_view> reserved(kReserved.begin(), kReserved.end());
  static constexpr std::size_t kLongest = 32;
  static_assert(std::ranges::all_of(kReserved, [](std::string_view r) { return r.size() <= kLongest; }));
  // Every reserved word has at most 32 characters, checked at compile time, so a longer word
  // cannot match and is rejected without copying. A shorter word is upper-cased into a fixed
  // buffer for the lookup; for example, where becomes WHERE.
  if (word.size() > kLongest) return false;
  std::array<char, kLongest> upper;
  for (std::size_t i = 0; i < word.size(); ++i) upper[i] = ascii_upper(word[i]);
  return reserved.contains(std::string_view(upper.data(), word.size()));
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Skips white space; true when there was some.
  bool space() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    return pos_ > start;
  }
  // One whole word, or an empty view (nothing consumed).
  std::string_view word() {
    // A word starts as the tokenizer's words do, with a letter or underscore. A leading digit or $
    // gives an empty view.
    if (pos_ == text_.size() || !(is_letter(text_[pos_]) || text_[pos_] == '_')) return {};
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_word_char(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // The word is consumed even when it does not match. Callers decline at once on false, so the
  // lost position never matters.
  bool keyword(std::string_view kw) { return equals_ignore_ascii_case(word(), kw); }
  // A plain name: a word that is no keyword.
  std::optional<std::string> name() {
    const std::string_view w = word();
    if (w.empty() || is_reserved(w)) return std::nullopt;
    return std::string(w);
  }
  bool symbol(char c) {
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // 'text' of printable ASCII without quote or backslash.
  std::optional<std::string> literal() {
    if (!symbol('\'')) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '\'') {
      const char c = text_[pos_];
      // Rejects control characters, every non-ASCII byte (negative or above 0x7e, whichever
      // signedness char has) and backslash, which the tokenizer would read as an escape.
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++pos_;
    }
    // Reaching the end without a closing quote declines, although the tokenizer would accept such
    // a literal as ending at the end of text.
    if (pos_ == text_.size()) return std::nullopt;
    std::string value(text_.substr(start, pos_ - start));
    ++pos_;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Statement> read_point_select(std::string_view text) {
  Cursor c(text);
  c.space();
  // SELECT must be a whole word followed by white space, so SELECT* and SELECTa both decline.
  if (!c.keyword("SELECT") || !c.space()) return std::nullopt;
  Statement::Select s;
  for (;;) {
    std::optional<std::string> item = c.name();
    if (!item) return std::nullopt;
    s.items.push_back(SelectItem{SelectItem::ExprItem{Expr::column(std::move(*item)), std::nullopt}});
    const bool spaced = c.space();
    if (!c.symbol(',')) {
      // Without a comma the item list ends, and white space must separate the last name from FROM.
      // Example: SELECT a ,b FROM ... gives items a and b, while SELECT a* ... declines.
      if (!spaced) return std::nullopt;
      break;
    }
    c.space();
  }
  if (!c.keyword("FROM") || !c.space()) return std::nullopt;
  std::optional<std::string> table = c.name();
  if (!table || !c.space() || !c.keyword("WHERE") || !c.space()) return std::nullopt;
  std::optional<std::string> column = c.name();
  if (!column) return std::nullopt;
  c.space();
  if (!c.symbol('=')) return std::nullopt;
  c.space();
  std::optional<std::string> value = c.literal();
  if (!value) return std::nullopt;
  c.space();
  // A trailing semicolon, or anything else after the literal, declines and leaves the text to the
  // grammar.
  if (!c.at_end()) return std::nullopt;
  s.from = TableRef{TableRef::Named{std::move(*table)}};
  s.filter = Expr::binop(Expr::column(std::move(*column)), BinOperator::Eq,
                         Expr::string_lit(std::move(*value)));
  return Statement{std::move(s)};
}

}  // namespace nimbrook::sql
