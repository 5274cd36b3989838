// The entry of SQL execution and the top of sql/: `execute_sql` splits a SQL
// text into statements, parses each in turn and runs it with `execute_stmt`
// inside one SqlSession, and returns the result of the last statement.
// `execute_stmt` dispatches each statement to its handler; it sits above
// every handler, and handlers that run nested statements get it handed in
// as a `RunStatement` (nested_statement.h). The first error
// ends the text: staged writes of an open transaction are dropped, writes
// committed before the error stay. A text that ends inside a transaction
// fails with "transaction left open; issue COMMIT or ROLLBACK" and stores
// nothing of it.
//
// Everything runs on the caller's thread. Two calls on one database are not
// isolated from each other; COMMIT is a sequence of independent puts.
#pragma once

#include <string_view>

#include "engine/database.h"
#include "error.h"
#include "sql/exec/question_answerer.h"
#include "sql/exec/session.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

[[nodiscard]] Result<SqlResult> execute_sql(engine::Database& db, std::string_view sql);
// As above, with the answerer that ASK statements of the text call (see
// question_answerer.h); an empty one is no engine at all.
// `form` is how the last statement gives its document rows.
[[nodiscard]] Result<SqlResult> execute_sql(engine::Database& db, std::string_view sql,
                                            const QuestionAnswerer& answerer,
                                            RowForm form = RowForm::Text);

// Runs one statement in `session`, nested statements in the same session
// (always as texts).
[[nodiscard]] Result<SqlResult> execute_stmt(engine::Database& db, SqlSession& session,
                                             Statement stmt, RowForm form = RowForm::Text);

}  // namespace nimbrook::sql
