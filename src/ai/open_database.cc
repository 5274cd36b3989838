/*
 * Opens a database, then makes its model engine only when the model file is present. When the
 * insight runtime is enabled, its counters are shared between the runtime and the caller.
 */
#include "ai/open_database.h"

#include <utility>

#include "util/file.h"

namespace nimbrook::ai {

std::string llm_model_path(const std::string& root, const Config& config) {
  if (config.llm_model_path) return *config.llm_model_path;
  return util::join_path(root, std::string(kDefaultModelFile));
}

std::unique_ptr<LlmEngine> make_llm_engine(const std::string& root, const Config& config) {
  std::string path = llm_model_path(root, config);
  Result<bool> exists = util::path_exists(path);
  // An error reading the path's metadata is treated like a missing file: no engine, and no
  // failure.
  if (!exists || !*exists) return nullptr;
  return std::make_unique<LlmEngine>(std::move(path), config.llm_max_tokens);
}

Result<OpenDatabase> OpenDatabase::open(const std::string& path, Config config,
                                        AiRuntimeOptions runtime) {
  OpenDatabase out;
  if (config.ai_runtime_enabled) {
    // The counters are kept here as well as handed to the runtime, so the caller can read them
    // after open.
    if (!runtime.stats) runtime.stats = std::make_shared<SharedAiRuntimeStats>();
    out.ai_stats = runtime.stats;
  }
  out.db = NB_TRY(engine::Database::open(path, std::move(config), ai_runtime_starter(std::move(runtime))));
  // The root and the configuration are read back from the database, because `config` was moved
  // into its open.
  out.llm = make_llm_engine(out.db->root(), out.db->config());
  return out;
}

}  // namespace nimbrook::ai
