// The output name of an unaliased expression in a result row: a column as
// written; a field access as "c.p1.p2"; a function or window function call
// as name(arg names joined by ", ") without any OVER part; "*" for the star;
// "?" for anything else (literals, operators, CASE, CAST, IS NULL, BETWEEN,
// IN).
#pragma once

#include <string>

#include "sql/parser/ast.h"

namespace nimbrook::sql {

std::string expr_display_name(const Expr& expr);

}  // namespace nimbrook::sql
