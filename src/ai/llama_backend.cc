// The only file that includes llama.h. Every llama.cpp handle has an owner
// here; nothing of llama.cpp escapes this file.
#include "ai/llama_backend.h"

#include <llama.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <mutex>
#include <string>
#include <utility>

#include "util/log.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace nimbrook::ai {

namespace {

// --- library messages ------------------------------------------------------
// llama.cpp reports why something failed only through its log. Its messages
// go to the logging facade, and the first error line logged on the calling
// thread while a LogCapture is alive becomes the reason of the failure.
// Every call into the library is made under a LogCapture and returns its
// failure as an error value, so none of its lines is an error of this
// system's own: they stay below the error level, which alone reaches
// standard error when the host installs no sink.

thread_local std::string* captured_error = nullptr;

void route_library_log(ggml_log_level level, const char* text, void* /*user*/) {
  if (text == nullptr) return;
  std::string_view line = util::trim_white_space(text);
  if (line.empty()) return;
  if (level == GGML_LOG_LEVEL_ERROR) {
    if (captured_error != nullptr && captured_error->empty()) captured_error->assign(line);
    util::log(util::LogLevel::Warn, line);
  } else if (level == GGML_LOG_LEVEL_WARN) {
    util::log(util::LogLevel::Warn, line);
  } else if (level == GGML_LOG_LEVEL_INFO) {
    util::log(util::LogLevel::Debug, line);
  }
}

class LogCapture {
 public:
  LogCapture() : previous_(std::exchange(captured_error, &first_error_)) {}
  ~LogCapture() { captured_error = previous_; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The first error line the library logged, or `fallback` when it logged none.
  std::string reason_or(std::string fallback) const {
    return first_error_.empty() ? std::move(fallback) : first_error_;
  }

 private:
  std::string first_error_;
  std::string* previous_;
};

// --- the process-wide backend ----------------------------------------------
// Initialised with the first reference and freed with the last, so that
// any number of models (of any number of databases) can live side by side.

std::mutex backend_mutex;
std::uint64_t backend_refs = 0;  // guarded by backend_mutex

}  // namespace

// The backend reference and the owners below are members of
// `LlamaModel::Handles`, so they are not in the anonymous namespace.
class BackendRef {
 public:
  BackendRef() {
    std::lock_guard lock(backend_mutex);
    if (backend_refs++ == 0) {
      llama_log_set(route_library_log, nullptr);
      llama_backend_init();
    }
  }
  ~BackendRef() {
    std::lock_guard lock(backend_mutex);
    if (--backend_refs == 0) llama_backend_free();
  }
  BackendRef(const BackendRef&) = delete;
  BackendRef& operator=(const BackendRef&) = delete;
};

// --- RAII owners -----------------------------------------------------------

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

namespace {

using ModelPtr = std::unique_ptr<llama_model, ModelFree>;
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

// A batch for one sequence whose `add` never writes past its capacity.
class Batch {
 public:
  explicit Batch(std::int32_t capacity)
      : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
  ~Batch() { llama_batch_free(batch_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void clear() { batch_.n_tokens = 0; }
  // Appends `token` at position `pos` of sequence 0. False when the batch is
  // full or the position does not fit a llama position.
  [[nodiscard]] bool add(llama_token token, std::uint64_t pos, bool logits) {
    if (batch_.n_tokens >= capacity_ || pos > static_cast<std::uint64_t>(INT32_MAX)) return false;
    const std::int32_t i = batch_.n_tokens++;
    batch_.token[i] = token;
    batch_.pos[i] = static_cast<llama_pos>(pos);
    batch_.n_seq_id[i] = 1;
    batch_.seq_id[i][0] = 0;
    batch_.logits[i] = logits ? 1 : 0;
    return true;
  }
  std::int32_t size() const { return batch_.n_tokens; }
  llama_batch& get() { return batch_; }

 private:
  llama_batch batch_;
  std::int32_t capacity_;
};

std::string decode_reason(std::int32_t code, const LogCapture& log) {
  std::string what;
  switch (code) {
    case 1: what = "no room left in the context"; break;
    case 2: what = "decoding was aborted"; break;
    case -1: what = "invalid batch"; break;
    default: what = "decoding failed"; break;
  }
  return log.reason_or(what) + " (llama_decode returned " + std::to_string(code) + ")";
}

// The bytes of `token`, special tokens rendered as their text, leading
// spaces kept. Empty on failure.
std::optional<std::string> token_piece(const llama_vocab* vocab, llama_token token) {
  std::string piece(64, '\0');
  std::int32_t n = llama_token_to_piece(vocab, token, piece.data(),
                                        static_cast<std::int32_t>(piece.size()), 0, true);
  if (n < 0) {
    piece.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
    n = llama_token_to_piece(vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()),
                             0, true);
  }
  if (n < 0) return std::nullopt;
  piece.resize(static_cast<std::size_t>(n));
  return piece;
}

bool looks_like_markup(std::string_view text) {
  return text.size() >= 3 && text.front() == '<' && text.back() == '>';
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

struct LlamaModel::Handles {
  BackendRef backend;  // declared first: released after the model
  ModelPtr model;
  const llama_vocab* vocab = nullptr;
};

LlamaModel::LlamaModel(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {
  const llama_vocab* vocab = handles_->vocab;
  const std::int32_t n_tokens = llama_vocab_n_tokens(vocab);
  std::size_t longest_piece = 1;
  for (llama_token id = 0; id < n_tokens; ++id) {
    std::optional<std::string> text = token_piece(vocab, id);
    if (!text || text->empty()) continue;
    longest_piece = std::max(longest_piece, text->size());
    const auto attr = static_cast<std::uint32_t>(llama_vocab_get_attr(vocab, id));
    const bool special = (attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) != 0;
    if (!special && (attr & LLAMA_TOKEN_ATTR_USER_DEFINED) == 0) continue;
    if (special || looks_like_markup(*text)) special_texts_.push_back(std::move(*text));
  }
  // Every token of a prompt stands for at most `longest_piece` of its bytes,
  // give or take what the tokenizer's normalisation folds (a composed
  // character from a decomposed one, say): a few times that per token bounds
  // every prompt that fits the batch.
  max_prompt_bytes_ = kPromptBytesPerPieceByte * longest_piece * kLlmBatchTokens;
}

Status LlamaModel::check_prompt_size(std::size_t bytes) const {
  if (bytes <= max_prompt_bytes_) return {};
  return fail(NimbrookError::llm("batch add failed: a prompt of " + std::to_string(bytes) +
                                 " bytes cannot fit the batch capacity of " +
                                 std::to_string(kLlmBatchTokens) + " tokens"));
}

LlamaModel::~LlamaModel() = default;

Result<std::unique_ptr<LlamaModel>> LlamaModel::load(const std::string& path) {
  LogCapture log;
  auto handles = std::make_unique<Handles>();  // may initialise the backend
  // The library's loader touches process-wide tables without a lock of its
  // own: two engines (of two databases) load one at a time.
  static std::mutex load_mutex;
  std::lock_guard load_lock(load_mutex);
  handles->model.reset(llama_model_load_from_file(path.c_str(), llama_model_default_params()));
  if (!handles->model) {
    return fail(NimbrookError::llm("failed to load model " + path + ": " +
                                   log.reason_or("the file is not a loadable GGUF model")));
  }
  handles->vocab = llama_model_get_vocab(handles->model.get());
  return std::unique_ptr<LlamaModel>(new LlamaModel(std::move(handles)));
}

Result<std::vector<std::int32_t>> LlamaModel::tokenize(std::string_view text) const {
  NB_TRY(check_prompt_size(text.size()));
  if (text.size() > static_cast<std::size_t>(INT32_MAX) - 2) {
    return fail(NimbrookError::llm("tokenization failed: the prompt of " +
                                   std::to_string(text.size()) + " bytes is too long"));
  }
  const auto len = static_cast<std::int32_t>(text.size());
  // At most one token per byte plus the beginning-of-sequence token; the
  // library asks for more by returning minus the count it needs.
  std::vector<llama_token> tokens(text.size() + 2);
  std::int32_t n = llama_tokenize(handles_->vocab, text.data(), len, tokens.data(),
                                  static_cast<std::int32_t>(tokens.size()), true, true);
  if (n < 0 && n != INT32_MIN) {
    tokens.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
    n = llama_tokenize(handles_->vocab, text.data(), len, tokens.data(),
                       static_cast<std::int32_t>(tokens.size()), true, true);
  }
  if (n < 0) {
    return fail(NimbrookError::llm("tokenization failed: the prompt gives too many tokens"));
  }
  tokens.resize(static_cast<std::size_t>(n));
  return std::vector<std::int32_t>(tokens.begin(), tokens.end());
}

Result<std::string> LlamaModel::generate(std::string_view prompt, std::uint64_t max_tokens) const {
  const llama_vocab* vocab = handles_->vocab;
  LogCapture log;

  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = kLlmContextTokens;
#if defined(__SANITIZE_THREAD__)
  // ggml's OpenMP workers synchronise through libgomp, which ThreadSanitizer
  // cannot see; decode on the calling thread alone in such builds.
  cparams.n_threads = 1;
  cparams.n_threads_batch = 1;
#endif
  ContextPtr ctx(llama_init_from_model(handles_->model.get(), cparams));
  if (!ctx) {
    return fail(NimbrookError::llm("failed to create context: " +
                                   log.reason_or("llama_init_from_model returned no context")));
  }

  const std::vector<std::int32_t> tokens = NB_TRY(tokenize(prompt));
  if (tokens.empty()) return fail(NimbrookError::llm("prompt tokenized to empty sequence"));

  Batch batch(kLlmBatchTokens);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!batch.add(tokens[i], i, i + 1 == tokens.size())) {
      return fail(NimbrookError::llm("batch add failed: the prompt has " +
                                     std::to_string(tokens.size()) +
                                     " tokens, more than the batch capacity of " +
                                     std::to_string(kLlmBatchTokens)));
    }
  }
  if (std::int32_t rc = llama_decode(ctx.get(), batch.get()); rc != 0) {
    return fail(NimbrookError::llm("initial decode failed: " + decode_reason(rc, log)));
  }

  llama_sampler_chain_params sparams = llama_sampler_chain_default_params();
  sparams.no_perf = false;
  SamplerPtr chain(llama_sampler_chain_init(sparams));
  // The last sampler of a chain picks the token: the greedy one, so the
  // seeded distribution before it never changes the choice.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(kLlmSamplerSeed));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());

  const std::uint64_t n_prompt = tokens.size();
  const std::uint64_t last_pos = saturating_add(n_prompt, max_tokens);
  util::Utf8StreamDecoder utf8;
  std::string output;
  for (std::uint64_t pos = n_prompt; pos <= last_pos; ++pos) {
    // Sampling also accepts the token into the chain.
    const llama_token token = llama_sampler_sample(chain.get(), ctx.get(), batch.size() - 1);
    if (llama_vocab_is_eog(vocab, token)) break;
    std::optional<std::string> piece = token_piece(vocab, token);
    if (!piece) {
      return fail(NimbrookError::llm("token decode failed: token " + std::to_string(token) +
                                     " has no text"));
    }
    output += utf8.feed(*piece);
    if (output.find(';') != std::string::npos && piece->find('\n') != std::string::npos) break;
    batch.clear();
    if (!batch.add(token, pos, true)) {
      return fail(NimbrookError::llm("batch add failed: position " + std::to_string(pos) +
                                     " is out of range"));
    }
    if (std::int32_t rc = llama_decode(ctx.get(), batch.get()); rc != 0) {
      return fail(NimbrookError::llm("decode failed: " + decode_reason(rc, log)));
    }
    if (pos == UINT64_MAX) break;
  }
  output += utf8.finish();
  return std::string(util::trim_white_space(output));
}

}  // namespace nimbrook::ai
