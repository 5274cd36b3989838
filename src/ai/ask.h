// Answering a question in plain language: describe the schema, let the
// local model write one SQL statement, check it, run it.
#pragma once

#include <string>
#include <string_view>

#include "ai/llm_engine.h"
#include "engine/database.h"
#include "error.h"
#include "sql/exec/sql_result.h"

namespace nimbrook::ai {

struct AskAnswer {
  std::string sql;         // the statement the model wrote
  sql::SqlResult result;   // what running it gave
};

// Without an engine: LlmNotAvailable, before any SQL runs. Otherwise the
// first error of gathering the schema, generating the SQL, checking it
// (check_generated_sql: nothing runs when it is refused) or running it.
// Runs on the caller's thread; generation holds the engine's mutex.
[[nodiscard]] Result<AskAnswer> ask(engine::Database& db, LlmEngine* llm,
                                    std::string_view question);

}  // namespace nimbrook::ai
