// Set operations: UNION, UNION ALL, INTERSECT and EXCEPT of two statements'
// result rows, compared as whole byte strings ({"a":1.0} and {"a":1}
// differ). The left statement runs first, then the right one, in the same
// session; a side that fails ends the statement with its error (a failing
// left side keeps the right from running), and a side that returns no rows
// fails with "set operation requires SELECT statements" after both ran.
//
// Both sides run through the dispatcher's `RunStatement`, as any statement
// may stand on the left.
//
// UNION ALL is L then R; UNION is L then R with every repeat of an earlier
// row removed; INTERSECT and EXCEPT give the distinct rows of L that do
// (or do not) occur in R, in L order. Chains nest to the right, so
// A UNION B EXCEPT C is A UNION (B EXCEPT C). Plain-text rows (SHOW
// TABLES) combined with JSON rows take part as JSON strings.
#pragma once

#include "error.h"
#include "sql/exec/nested_statement.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

[[nodiscard]] Result<SqlResult> execute_set_op(SetOpType op, Statement left, Statement right,
                                               const RunStatement& run);

// The combination of two row lists (see above).
SqlResult::Rows combine_rows(SetOpType op, SqlResult::Rows left, SqlResult::Rows right);

}  // namespace nimbrook::sql
