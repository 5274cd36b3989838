/*
 * Wires the storage facade to the language-model engine. open starts the database with the AI
 * runtime starter, then builds the engine from the root and configuration the database resolved.
 * ask and sql pass that engine, which may be null, on to the ai and sql layers.
 */
#include "api/open_database.h"

#include <utility>

#include "engine/db_directory.h"
#include "sql/exec/executor.h"
#include "util/file.h"

namespace nimbrook::api {

Result<std::string> llm_model_path(const std::string& root, const Config& config) {
  if (config.llm_model_path) return engine::absolute_path(*config.llm_model_path);
  return engine::absolute_path(util::join_path(root, std::string(kDefaultModelFile)));
}

std::unique_ptr<ai::LlmEngine> make_llm_engine(const std::string& root, const Config& config) {
  Result<std::string> path = llm_model_path(root, config);
  // A path that cannot be resolved also yields no engine, without failing the open.
  if (!path) return nullptr;
  Result<bool> exists = util::path_exists(*path);
  if (!exists || !*exists) return nullptr;
  return std::make_unique<ai::LlmEngine>(std::move(*path), config.llm_max_tokens);
}

Result<OpenDatabase> OpenDatabase::open(const std::string& path, Config config,
                                        ai::AiRuntimeOptions runtime) {
  OpenDatabase out;
  if (config.ai_runtime_enabled) {
    // The same counters reach the runtime through `runtime` and stay readable in `ai_stats`. With
    // the runtime off, `ai_stats` stays null even when the caller passed counters.
    if (!runtime.stats) runtime.stats = std::make_shared<ai::SharedAiRuntimeStats>();
    out.ai_stats = runtime.stats;
  }
  out.db = NB_TRY(engine::Database::open(path, std::move(config),
                                         ai::ai_runtime_starter(std::move(runtime))));
  // If building the engine runs out of memory, `out` is destroyed on return, and the database it
  // holds is closed with it.
  return catch_out_of_memory([&] { return "opening the database at " + path; },
                             [&]() -> Result<OpenDatabase> {
                               out.llm = make_llm_engine(out.db->root(), out.db->config());
                               return std::move(out);
                             },
                             "open");
}

Result<ai::AskAnswer> OpenDatabase::ask(std::string_view question) {
  return catch_out_of_memory(
      [&] { return "answering a question of " + std::to_string(question.size()) + " bytes"; },
      [&] { return ai::ask(*db, llm.get(), question); }, "question");
}

Result<sql::SqlResult> OpenDatabase::sql(std::string_view text, sql::RowForm form) {
  return sql::execute_sql(*db, text, ai::question_answerer(*db, llm.get()), form);
}

}  // namespace nimbrook::api
