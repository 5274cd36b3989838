// A direct reader for the commonest point query,
//   SELECT name [, name ...] FROM table WHERE name = 'text'
// that builds the statement straight from the text, without tokens or the
// recursive-descent grammar. It accepts only a strict subset of that shape
// (ASCII white space, plain names that are no keyword, a literal of
// printable ASCII without quote or backslash) and declines everything else;
// whatever it accepts, `parse_sql` parses to an equal `Statement`.
#pragma once

#include <optional>
#include <string_view>

#include "sql/parser/ast.h"

namespace nimbrook::sql {

// The statement of `text` when it has exactly the shape above, else nullopt
// (the caller then runs the full parser).
std::optional<Statement> read_point_select(std::string_view text);

}  // namespace nimbrook::sql
