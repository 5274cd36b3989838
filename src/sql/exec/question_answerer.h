// How an ASK statement reaches the local language model. SQL execution
// cannot see the AI area (that area builds on this one), so whoever owns a
// model engine hands a QuestionAnswerer into the SQL call
// (`execute_sql(db, text, answerer)`); the call's SqlSession carries it to
// the ASK arm, which calls it once per ASK statement. A call made without
// one has no engine behind it: ASK then fails with LlmNotAvailable.
//
// Contract of an answerer: it describes the schema, has the model write one
// SQL statement for the question and runs that statement in a call of its
// own, with its own SqlSession, so the generated SQL commits on its own,
// outside any transaction open in the calling text, and does not see that
// text's staged writes. It returns the generated text with its result, or
// the first error of any of these steps. It runs on the caller's thread and
// must outlive the SQL call it is handed to.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "sql/exec/sql_result.h"

namespace nimbrook::sql {

// A question's generated statement and what running it gave.
struct AskAnswer {
  std::string sql;
  SqlResult result;
};

using QuestionAnswerer = std::function<Result<AskAnswer>(std::string_view question)>;

}  // namespace nimbrook::sql
