// The object a host holds for one open database: the storage facade with
// its language-model engine beside it, SQL whose ASK statements reach that
// engine, plain-language questions, and the background insight runtime when
// the configuration enables it. The facade cannot see the AI area, so this
// area, above both sql/ and ai/, puts them together; the Python module's
// PyDatabase owns exactly one OpenDatabase.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ai/ai_runtime.h"
#include "ai/ask.h"
#include "ai/llm_engine.h"
#include "config.h"
#include "engine/database.h"
#include "error.h"
#include "sql/exec/sql_result.h"

namespace nimbrook::api {

// ".local/models/Qwen3-0.6B-Q8_0.gguf", the model file under the root used
// when the configuration names none.
inline constexpr std::string_view kDefaultModelFile = ".local/models/Qwen3-0.6B-Q8_0.gguf";

// The model path: `config.llm_model_path`, else the root joined with the
// default model file. A relative path is taken against the working
// directory of this call, so that later changes of directory do not move it.
// Io when the working directory cannot be read.
[[nodiscard]] Result<std::string> llm_model_path(const std::string& root, const Config& config);

// An engine (not yet loaded) when the model path exists, else none. A path
// whose metadata cannot be read counts as absent; a file that is not a
// usable model is found out at the first question.
std::unique_ptr<ai::LlmEngine> make_llm_engine(const std::string& root, const Config& config);

struct OpenDatabase {
  // Opens the database (engine::Database::open, with the insight runtime
  // when the configuration enables it), then makes its engine from the
  // root the database resolved, so both stay where `path` named at this
  // call whatever the working directory becomes.
  [[nodiscard]] static Result<OpenDatabase> open(const std::string& path, Config config,
                                                 ai::AiRuntimeOptions runtime = {});

  // See ai::ask.
  [[nodiscard]] Result<ai::AskAnswer> ask(std::string_view question);

  // Runs SQL text (see sql::execute_sql) whose ASK statements reach this
  // database's engine; the last statement gives its document rows in `form`.
  [[nodiscard]] Result<sql::SqlResult> sql(std::string_view text,
                                           sql::RowForm form = sql::RowForm::Text);

  // Declared before `db`: the engine is released after the database closes.
  std::unique_ptr<ai::LlmEngine> llm;
  // The insight runtime's counters; null when the runtime is off.
  std::shared_ptr<ai::SharedAiRuntimeStats> ai_stats;
  std::unique_ptr<engine::Database> db;
};

}  // namespace nimbrook::api
