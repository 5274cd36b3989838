// The plain projection of a select list: every row built as a JSON DOM
// object and written by the JSON writer, every field read through the full
// JSON reader (a document that only the grammar reads goes in as its
// canonical text). It is what `project_rows` (sql/exec/select_projection.h)
// must give byte for byte, and exists only for tests to hold it against.
#pragma once

#include <vector>

#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::test_support {

// project_rows(rows, items), through the DOM.
// REQUIRES: as for project_rows.
[[nodiscard]] Result<sql::SqlResult> project_rows_by_dom(const std::vector<sql::VisibleRow>& rows,
                                                         const std::vector<sql::SelectItem>& items);

}  // namespace nimbrook::test_support
