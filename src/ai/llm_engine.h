// LlmEngine: turns a question in plain language and a schema description
// into one SQL statement with a local GGUF model run through llama.cpp.
//
// The model is loaded at the first question, not when the engine is made,
// and kept until the engine is destroyed. A failed load leaves the engine
// unloaded, so the next question tries again. One mutex serialises loading
// and generation: questions asked at the same time from several threads are
// answered one after the other. All work runs on the caller's thread (the
// library adds its own decoding workers).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ai/llama_backend.h"
#include "error.h"

namespace nimbrook::ai {

class LlmEngine {
 public:
  LlmEngine(std::string model_path, std::uint64_t max_tokens);
  ~LlmEngine();
  LlmEngine(const LlmEngine&) = delete;
  LlmEngine& operator=(const LlmEngine&) = delete;

  // One SQL statement for `question` over the tables `schema` describes.
  // Control-token texts inside the question and the schema are broken up
  // before they enter the prompt, so neither can open or close a chat turn.
  // Errors: Llm "LLM returned empty SQL" when the answer holds no statement,
  // "batch add failed: ..." at once for a question and schema longer than
  // any prompt that fits (LlamaModel::check_prompt_size), or any error of
  // loading and `generate`, OutOfMemory ones prefixed "ask: " (such as "ask:
  // loading the model <path> needs N bytes"); none of them harms the engine.
  [[nodiscard]] Result<std::string> nl_to_sql(std::string_view question, std::string_view schema);

  // The model's greedy continuation of `prompt` (loading the model first if
  // needed), trimmed of white space; see LlamaModel::generate.
  [[nodiscard]] Result<std::string> generate(std::string_view prompt, std::uint64_t max_tokens);

  const std::string& model_path() const { return model_path_; }
  std::uint64_t max_tokens() const { return max_tokens_; }
  // True once a model is loaded; never cleared.
  bool loaded() const { return loaded_.load(std::memory_order_acquire); }

 private:
  // Loads the model unless it is loaded. REQUIRES: mutex_ held.
  [[nodiscard]] Status load_locked();
  // nl_to_sql with the model's errors as they are.
  [[nodiscard]] Result<std::string> sql_for(std::string_view question, std::string_view schema);

  const std::string model_path_;
  const std::uint64_t max_tokens_;
  std::mutex mutex_;  // serialises loading and generation
  std::unique_ptr<LlamaModel> model_;  // guarded by mutex_; set once, then kept
  std::atomic<bool> loaded_{false};    // publishes that model_ is set
};

}  // namespace nimbrook::ai
