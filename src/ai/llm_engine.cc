#include "ai/llm_engine.h"

#include <utility>
#include <vector>

#include "ai/llm_prompt.h"
#include "ai/sql_extract.h"

namespace nimbrook::ai {

LlmEngine::LlmEngine(std::string model_path, std::uint64_t max_tokens)
    : model_path_(std::move(model_path)), max_tokens_(max_tokens) {}

LlmEngine::~LlmEngine() = default;

Status LlmEngine::load_locked() {
  if (model_) return {};
  model_ = NB_TRY(LlamaModel::load(model_path_));
  loaded_.store(true, std::memory_order_release);
  return {};
}

Result<std::string> LlmEngine::generate(std::string_view prompt, std::uint64_t max_tokens) {
  std::lock_guard lock(mutex_);
  NB_TRY(load_locked());
  return model_->generate(prompt, max_tokens);
}

namespace {

// A memory shortage of the model, named as the call of the user's that met it.
template <class T>
Result<T> as_ask_shortage(Result<T> result) {
  if (result || result.error().kind() != ErrorKind::OutOfMemory) return result;
  const NimbrookError& error = result.error();
  return fail(out_of_memory_error([&] { return "ask: " + error.detail(); }, "ask"));
}

}  // namespace

Result<std::string> LlmEngine::nl_to_sql(std::string_view question, std::string_view schema) {
  return as_ask_shortage(sql_for(question, schema));
}

Result<std::string> LlmEngine::sql_for(std::string_view question, std::string_view schema) {
  std::string prompt;
  {
    std::lock_guard lock(mutex_);
    NB_TRY(load_locked());
    // The prompt holds both texts whole (neutralising only adds to them): one
    // too long for any prompt is refused before it is copied or tokenized.
    NB_TRY(model_->check_prompt_size(sql_prompt_size(question.size(), schema.size())));
    std::vector<std::string> markers = kChatMarkers;
    const std::vector<std::string>& vocab_markers = model_->special_texts();
    markers.insert(markers.end(), vocab_markers.begin(), vocab_markers.end());
    prompt = build_sql_prompt(neutralize_markers(question, markers),
                              neutralize_markers(schema, markers));
  }
  const std::string raw = NB_TRY(generate(prompt, max_tokens_));
  std::string sql = sql_from_answer(raw);
  if (sql.empty()) return fail(NimbrookError::llm("LLM returned empty SQL"));
  return sql;
}

}  // namespace nimbrook::ai
