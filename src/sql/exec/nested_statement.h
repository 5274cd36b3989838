// How a statement handler runs a statement nested in its own, such as the
// operands of a set operation or the statement under EXPLAIN ANALYZE: the
// dispatcher above the handlers (executor.h) hands in a `RunStatement` that
// runs any statement in the caller's session, so that no handler needs to
// know the dispatcher.
#pragma once

#include <functional>

#include "error.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// Runs one statement (taken by value) and returns its result or its error.
using RunStatement = std::function<Result<SqlResult>(Statement)>;

}  // namespace nimbrook::sql
