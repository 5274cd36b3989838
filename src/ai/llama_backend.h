// The one doorway to llama.cpp. `LlamaModel` owns a loaded GGUF model and a
// reference on the process-wide llama backend (initialised with the first
// model of the process, released with the last), and runs one greedy
// generation per call with a fresh context, batch and sampler chain, all
// owned by RAII holders that release them on every path.
//
// The library ends the process when some of its allocations fail, and
// libgomp, which runs its decoding threads, when it cannot make one. So no
// step into the library is taken before what it will take can be had
// (memory_check.h): a step that cannot be served fails with OutOfMemory
// instead, before the library is entered. And the library's own ending of
// the process (a failed assertion) writes its message to standard error and
// aborts at once, without the debugger it would start.
//
// Not thread-safe by itself: the caller serialises `generate` (LlmEngine
// holds its mutex around it). Loading and the accessors may run on any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace nimbrook::ai {

inline constexpr std::uint32_t kLlmContextTokens = 2048;
inline constexpr std::int32_t kLlmBatchTokens = 512;
inline constexpr std::uint32_t kLlmSamplerSeed = 1234;
// Prompt bytes allowed per byte of the vocabulary's longest piece and per
// batch token before a prompt is refused unread (see check_prompt_size).
inline constexpr std::size_t kPromptBytesPerPieceByte = 4;

class LlamaModel {
 public:
  // Loads the GGUF file at `path`, after a dry run of the library on it that
  // sizes what its questions will take. Fails with OutOfMemory "loading the
  // model <path> needs N bytes" when a step of the load needs more memory
  // than can be had (checked before the step), "loading the model <path>:
  // <reason>" when the library reports running short all the same; with Llm
  // "failed to load model <path>: <reason>" otherwise. Nothing is kept on
  // failure (the backend reference taken for it is released).
  [[nodiscard]] static Result<std::unique_ptr<LlamaModel>> load(const std::string& path);
  ~LlamaModel();
  LlamaModel(const LlamaModel&) = delete;
  LlamaModel& operator=(const LlamaModel&) = delete;

  // Texts of the vocabulary's control tokens and of its user-defined tokens
  // shaped like markup ("<...>"): what special-token parsing would turn into
  // single tokens that plain text must never become.
  const std::vector<std::string>& special_texts() const { return special_texts_; }

  // Fails with Llm "batch add failed: ..." when a prompt of `bytes` bytes
  // cannot fit one batch whatever its text: with more bytes than the
  // vocabulary's longest pieces could cover in kLlmBatchTokens tokens. Such
  // a prompt is refused before any of it is tokenized.
  [[nodiscard]] Status check_prompt_size(std::size_t bytes) const;

  // Tokenizes `text` as a prompt is tokenized (beginning-of-sequence token
  // added when the model asks for it, special tokens parsed). Fails with Llm
  // "tokenization failed: <reason>", or as check_prompt_size.
  [[nodiscard]] Result<std::vector<std::int32_t>> tokenize(std::string_view text) const;

  // Decodes `prompt` in one batch of 512 tokens, then samples greedily until
  // an end-of-generation token, or until the output holds ";" and the last
  // piece a line feed, or until max_tokens + 1 tokens were sampled. Returns
  // the output (invalid UTF-8 replaced by U+FFFD) trimmed of white space, or
  // Llm "failed to create context: ", "tokenization failed: ", "prompt
  // tokenized to empty sequence", "batch add failed: ", "initial decode
  // failed: ", "token decode failed: ", "decode failed: " with a reason.
  // Fails with OutOfMemory, nothing done, "a question needs N bytes for the
  // model's context and compute buffers" (", compute buffers and K decoding
  // threads" while the calling thread has not decoded yet) when that cannot
  // be had; with OutOfMemory "a question: <reason>" when memory runs short
  // all the same.
  [[nodiscard]] Result<std::string> generate(std::string_view prompt,
                                             std::uint64_t max_tokens) const;

  struct Handles;  // llama.cpp handles, defined where llama.h is included

 private:
  LlamaModel(std::unique_ptr<Handles> handles, std::uint64_t question_bytes);
  // `generate` once its memory is checked.
  [[nodiscard]] Result<std::string> run_generation(std::string_view prompt,
                                                   std::uint64_t max_tokens) const;

  std::unique_ptr<Handles> handles_;
  std::vector<std::string> special_texts_;
  std::size_t max_prompt_bytes_ = 0;
  // What a question takes besides new decoding threads, from the dry run.
  std::uint64_t question_bytes_ = 0;
};

}  // namespace nimbrook::ai
