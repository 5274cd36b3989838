#include "sql/parser/splitter.h"

#include "util/unicode.h"

namespace nimbrook::sql {

// The three characters that matter here are ASCII, and no byte of a
// multi-byte or ill-formed UTF-8 sequence is ASCII, so scanning bytes gives
// the same cuts as scanning decoded characters.
Result<std::vector<std::string>> split_sql_statements(std::string_view script) {
  std::vector<std::string> statements;
  auto keep = [&](std::string_view piece) {
    piece = util::trim_white_space(piece);
    if (!piece.empty()) statements.emplace_back(piece);
  };
  bool in_string = false;
  bool escape = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\'') {
        in_string = false;
      } else if (c == '\\') {
        escape = true;
      }
    } else if (c == '\'') {
      in_string = true;
    } else if (c == ';') {
      keep(script.substr(start, i - start));
      start = i + 1;
    }
  }
  if (in_string) return fail(NimbrookError::sql_parse("unterminated string literal"));
  keep(script.substr(start));
  if (statements.empty()) return fail(NimbrookError::sql_parse("no SQL statements found"));
  return statements;
}

}  // namespace nimbrook::sql
