// Cuts a SQL script into statement texts at semicolons outside single-quoted
// strings (a backslash inside a string takes the next character literally).
// There is no comment syntax and only the single quote delimits strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace nimbrook::sql {

// The statements of `script` in order, each trimmed of Unicode white space,
// never empty and without its semicolon. Fails (SqlParse) with
// "unterminated string literal" when the script ends inside a string, and
// with "no SQL statements found" when nothing but white space and semicolons
// is left.
[[nodiscard]] Result<std::vector<std::string>> split_sql_statements(std::string_view script);

}  // namespace nimbrook::sql
