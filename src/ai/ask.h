// Answering a question in plain language: describe the schema, let the
// local model write one SQL statement, check it, run it.
#pragma once

#include <string>
#include <string_view>

#include "ai/llm_engine.h"
#include "engine/database.h"
#include "error.h"
#include "sql/exec/question_answerer.h"
#include "sql/exec/sql_result.h"

namespace nimbrook::ai {

// The statement the model wrote and what running it gave.
using AskAnswer = sql::AskAnswer;

// Without an engine: LlmNotAvailable, before any SQL runs. Otherwise the
// first error of gathering the schema, generating the SQL, checking it
// (check_generated_sql: nothing runs when it is refused) or running it.
// Runs on the caller's thread; generation holds the engine's mutex.
[[nodiscard]] Result<AskAnswer> ask(engine::Database& db, LlmEngine* llm,
                                    std::string_view question);

// What ASK statements inside SQL on `db` call: `ask` with this database and
// engine (null: no engine). Both must outlive the SQL call it is handed to.
sql::QuestionAnswerer question_answerer(engine::Database& db, LlmEngine* llm);

}  // namespace nimbrook::ai
