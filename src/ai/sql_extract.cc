/*
 * Reduces a language model's reply to one SQL statement by string work alone. sql_from_answer
 * trims the reply, cuts it at the end marker and splits off a think block. It then passes the text
 * outside the block to extract_sql_from_text, and the text inside only when the outside yields
 * nothing. extract_sql_from_text strips one code fence and keeps the span from the earliest
 * statement keyword through the first semicolon.
 */
#include "ai/sql_extract.h"

#include <array>
#include <optional>
#include <optional>

#include "util/unicode.h"

namespace nimbrook::ai {

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kFenceSql = "```sql";
constexpr std::string_view kImEnd = "<|im_end|>";
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

constexpr std::array<std::string_view, 13> kStatementKeywords = {
    "SELECT", "INSERT", "UPDATE", "DELETE",  "CREATE", "DROP", "ALTER",
    "SHOW",   "DESCRIBE", "EXPLAIN", "WITH", "ANALYZE", "COPY",
};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// First position of `word` (upper-case ASCII) in `text`, ASCII letters
// compared without case, every other byte as it is.
std::optional<std::size_t> find_ascii_nocase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return std::nullopt;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && ascii_upper(text[i + k]) == word[k]) ++k;
    // Only the text byte is upper-cased before the comparison, so `word` must already be upper
    // case; a lower-case keyword would never match.
    if (k == word.size()) return i;
  }
  return std::nullopt;
}

// At most one fence is removed, and the branch is chosen by the exact prefix: ```SQL in upper case
// takes the plain ``` branch, so its "SQL" stays in front.
std::string_view strip_code_fence(std::string_view t) {
  const std::size_t n = t.size();
  if (n > 5 && t.starts_with(kFenceSql)) {
    t.remove_prefix(kFenceSql.size());
    if (t.size() > 2 && t.ends_with(kFence)) t.remove_suffix(kFence.size());
  } else if (n > 2 && t.starts_with(kFence)) {
    t.remove_prefix(kFence.size());
    if (t.size() >= 3 && t.ends_with(kFence)) t.remove_suffix(kFence.size());
  } else if (n > 2 && t.ends_with(kFence)) {
    t.remove_suffix(kFence.size());
  }
  return t;
}

}  // namespace

std::string extract_sql_from_text(std::string_view text) {
  std::string_view t = util::trim_white_space(strip_code_fence(util::trim_white_space(text)));
  std::size_t start = t.size();
  bool found = false;
  for (std::string_view keyword : kStatementKeywords) {
    // Each keyword's first hit competes for the smallest position. In "Selected rows: SELECT a;"
    // the keyword SELECT already matches "Selected" at 0, so the result is the whole text through
    // the semicolon.
    if (auto at = find_ascii_nocase(t, keyword); at && *at < start) {
      start = *at;
      found = true;
    }
  }
  if (!found) start = 0;
  t.remove_prefix(start);
  if (std::size_t semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi + 1);
  return std::string(util::trim_white_space(t));
}

std::string sql_from_answer(std::string_view answer) {
  std::string_view s = util::trim_white_space(answer);
  if (std::size_t end = s.find(kImEnd); end != std::string_view::npos) s = s.substr(0, end);

  std::string text(s);
  std::optional<std::string_view> inner;
  if (std::size_t open = s.find(kThinkOpen); open != std::string_view::npos) {
    const std::size_t body = open + kThinkOpen.size();
    if (std::size_t close = s.find(kThinkClose, body); close != std::string_view::npos) {
      text = std::string(s.substr(0, open)) + std::string(s.substr(close + kThinkClose.size()));
      inner = s.substr(body, close - body);
    } else {
      text = std::string(s.substr(0, open));
      inner = s.substr(body);
    }
  }
  std::string sql = extract_sql_from_text(text);
  // Outside text without a keyword is still returned whole, so "<think>SELECT 1;</think>Done"
  // gives "Done". The block is read only when the outside text comes to nothing.
  if (sql.empty() && inner) sql = extract_sql_from_text(*inner);
  return sql;
}

}  // namespace nimbrook::ai
