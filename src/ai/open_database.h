// An open database together with its language-model engine. The storage
// facade cannot know the AI area, so whoever opens a database for questions
// owns the engine beside it: this struct in C++, the PyDatabase object in
// the Python module. Both make the engine with `make_llm_engine`. This open
// also hands the facade the background insight runtime, which it starts
// when `ai_runtime_enabled` is set.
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
#include "sql/exec/executor.h"

namespace nimbrook::ai {

// ".local/models/Qwen3-0.6B-Q8_0.gguf", the model file under the root used
// when the configuration names none.
inline constexpr std::string_view kDefaultModelFile = ".local/models/Qwen3-0.6B-Q8_0.gguf";

// The model path: `config.llm_model_path`, else the root joined with the
// default model file.
std::string llm_model_path(const std::string& root, const Config& config);

// An engine (not yet loaded) when the model path exists, else none. A path
// whose metadata cannot be read counts as absent; a file that is not a
// usable model is found out at the first question.
std::unique_ptr<LlmEngine> make_llm_engine(const std::string& root, const Config& config);

struct OpenDatabase {
  // Opens the database (engine::Database::open, with the insight runtime
  // when the configuration enables it), then makes its engine.
  [[nodiscard]] static Result<OpenDatabase> open(const std::string& path, Config config,
                                                 AiRuntimeOptions runtime = {});

  // See ai::ask.
  [[nodiscard]] Result<AskAnswer> ask(std::string_view question) {
    return ai::ask(*db, llm.get(), question);
  }

  // Runs SQL text (see sql::execute_sql) whose ASK statements reach this
  // database's engine.
  [[nodiscard]] Result<sql::SqlResult> sql(std::string_view text) {
    return sql::execute_sql(*db, text, question_answerer(*db, llm.get()));
  }

  // Declared before `db`: the engine is released after the database closes.
  std::unique_ptr<LlmEngine> llm;
  // The insight runtime's counters; null when the runtime is off.
  std::shared_ptr<SharedAiRuntimeStats> ai_stats;
  std::unique_ptr<engine::Database> db;
};

}  // namespace nimbrook::ai
