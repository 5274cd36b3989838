// The ASK statement: the question goes to the answerer of the SQL call
// (question_answerer.h), and the generated statement's result comes back
// with the generated text in front of it.
#pragma once

#include "error.h"
#include "sql/exec/question_answerer.h"
#include "sql/exec/session.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// Asks the session's answerer; without one, LlmNotAvailable. The answerer's
// error is returned unchanged. The generated SQL runs in a call of its own,
// so nothing staged in `session` is seen or committed by it.
[[nodiscard]] Result<SqlResult> execute_ask(const SqlSession& session, const Statement::Ask& st);

// ASK's result, in the shape of the generated statement's result: a Report
// text and an Affected message get "-- Generated SQL: <sql>" and a line feed
// in front; Rows get the row {"__generated_sql":"<sql>"} first (an empty
// row when <sql> is not UTF-8). Plain-text rows (SHOW TABLES) become JSON
// strings, so that every row of the list reads back as JSON.
SqlResult present_answer(AskAnswer answer);

}  // namespace nimbrook::sql
