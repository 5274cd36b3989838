/*
 * Table tests for split_sql_statements: each script must split into exactly the listed trimmed
 * statements, or fail with an error equal to NimbrookError::sql_parse carrying the listed message.
 */
#include "sql/parser/splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrook::sql {
namespace {

struct Case {
  std::string_view script;
  std::vector<std::string> statements;
};

// Only single quotes open a string, and inside one both a backslash and a doubled quote escape, so
// 'it''s;x' and 'é\';' stay whole; double quotes, "--" and line feeds do not hide a semicolon,
// empty statements between semicolons are dropped, and Unicode spaces such as U+3000, U+00A0,
// U+2029 and U+0085 are trimmed as well as ASCII ones.
TEST(Splitter, CutsAtSemicolonsOutsideStringsAndTrims) {
  const Case cases[] = {
      {"SELECT 1;;  ; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 1", {"SELECT 1"}},
      {"  SELECT 1 ;\n", {"SELECT 1"}},
      {"SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", "SELECT 2"}},
      {"SELECT 'it\\'s'", {"SELECT 'it\\'s'"}},
      {"SELECT 'a\\\\'; SELECT 3", {"SELECT 'a\\\\'", "SELECT 3"}},
      {"SELECT 'it''s;x'", {"SELECT 'it''s;x'"}},
      {"SELECT \"a;b\"", {"SELECT \"a", "b\""}},
      {"SELECT 1 -- c; SELECT 2", {"SELECT 1 -- c", "SELECT 2"}},
      {"\u3000SELECT 1\u00a0;\u2029SELECT 2\u0085", {"SELECT 1", "SELECT 2"}},
      {"a\nb;c", {"a\nb", "c"}},
      {"'\xff;'; x", {"'\xff;'", "x"}},
      {"'é\\';'", {"'é\\';'"}},
  };
  for (const Case& c : cases) {
    auto got = split_sql_statements(c.script);
    ASSERT_TRUE(got) << c.script << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.statements) << "script: " << c.script;
  }
}

// A string still open at the end fails the whole script, even after earlier complete statements or
// a trailing backslash; a script of only whitespace and semicolons fails too.
TEST(Splitter, ReportsUnterminatedStringsAndEmptyScripts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"SELECT 'abc", "unterminated string literal"},
      {"SELECT '", "unterminated string literal"},
      {"SELECT 'ab\\", "unterminated string literal"},
      {"SELECT 'a\\'", "unterminated string literal"},
      {"SELECT 1; SELECT 'x", "unterminated string literal"},
      {"", "no SQL statements found"},
      {"   ", "no SQL statements found"},
      {" ; ;;\n\t;\u3000", "no SQL statements found"},
  };
  for (const auto& [script, message] : cases) {
    auto got = split_sql_statements(script);
    ASSERT_FALSE(got) << "script: " << script;
    EXPECT_EQ(got.error(), NimbrookError::sql_parse(std::string(message))) << "script: " << script;
  }
}

}  // namespace
}  // namespace nimbrook::sql
