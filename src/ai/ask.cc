/*
 * Answers a plain-language question by giving the model the schema text and the question, checking
 * the SQL it returns, then running that same SQL; each step returns its first error, so nothing
 * runs once one fails.
 */
#include "ai/ask.h"

#include "ai/generated_sql_guard.h"
#include "ai/schema_context.h"
#include "sql/exec/executor.h"

namespace nimbrook::ai {

Result<AskAnswer> ask(engine::Database& db, LlmEngine* llm, std::string_view question) {
  if (llm == nullptr) return fail(NimbrookError::llm_not_available());
  const std::string schema = NB_TRY(gather_schema_context(db));
  std::string sql = NB_TRY(llm->nl_to_sql(question, schema));
  // The string checked here is the very string executed next, so a refused statement never reaches
  // execute_sql.
  NB_TRY(check_generated_sql(sql));
  sql::SqlResult result = NB_TRY(sql::execute_sql(db, sql));
  return AskAnswer{std::move(sql), std::move(result)};
}

sql::QuestionAnswerer question_answerer(engine::Database& db, LlmEngine* llm) {
  return [&db, llm](std::string_view question) { return ask(db, llm, question); };
}

}  // namespace nimbrook::ai
