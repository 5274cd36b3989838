// Proves the llama.cpp dependency end to end: a tiny GGUF model made by
// tools/tiny_gguf/make_tiny_gguf.py is loaded through the C API, the chat
// prompt the database sends is tokenized and decoded in one batch, and greedy
// sampling must produce the answer the model was built for, then end of
// generation. The model's output does not depend on the prompt, so the
// expected text is exactly the generator's --answer.
#include <llama.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_dir.h"

namespace nimbrook::ai {
namespace {

// --- RAII owners of the C handles -----------------------------------------

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using ModelPtr = std::unique_ptr<llama_model, ModelFree>;
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

class Batch {
 public:
  explicit Batch(int capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
  ~Batch() { llama_batch_free(batch_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Replaces the batch's tokens with `tokens` at positions from `first_pos`,
  // sequence 0; logits only for the last token.
  void fill(const std::vector<llama_token>& tokens, int first_pos) {
    batch_.n_tokens = static_cast<int32_t>(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      batch_.token[i] = tokens[i];
      batch_.pos[i] = first_pos + static_cast<int>(i);
      batch_.n_seq_id[i] = 1;
      batch_.seq_id[i][0] = 0;
      batch_.logits[i] = i + 1 == tokens.size();
    }
  }
  int capacity() const { return capacity_; }
  llama_batch& get() { return batch_; }

 private:
  llama_batch batch_;
  int capacity_;
};

void keep_warnings_only(ggml_log_level level, const char* text, void* /*user*/) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// Backend initialisation for the life of the test program.
class LlamaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    llama_log_set(keep_warnings_only, nullptr);
    llama_backend_init();
  }
  void TearDown() override { llama_backend_free(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LlamaEnvironment);

// --- helpers ----------------------------------------------------------------

std::string smoke_shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes a tiny model answering `answer` to `path`; false when the generator fails.
bool make_smoke_model(const std::string& path, const std::string& answer) {
  const std::string cmd = smoke_shell_quote(NIMBROOK_PYTHON) + " " +
                          smoke_shell_quote(std::string(NIMBROOK_SOURCE_DIR) +
                                      "/tools/tiny_gguf/make_tiny_gguf.py") +
                          " -o " + smoke_shell_quote(path) + " --answer " + smoke_shell_quote(answer) +
                          " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The prompt shape the database sends: ChatML with its system text.
std::string chat_prompt(const std::string& schema, const std::string& question) {
  const std::string system =
      "You are a SQL translator for Nimbrook (a bitemporal database). Nimbrook SQL supports: "
      "SELECT, INSERT, UPDATE, DELETE, CREATE TABLE, SHOW TABLES, DESCRIBE <table>, "
      "time-travel (AS OF <timestamp>), aggregates (count, sum, avg, min, max), JOINs, CTEs, "
      "window functions. Output ONLY a single SQL statement, nothing else \u2014 no "
      "explanation, no markdown. /no_think";
  return "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n" + schema +
         "\n\nQuestion: " + question + "<|im_end|>\n<|im_start|>assistant\n";
}

std::vector<llama_token> smoke_tokenize(const llama_vocab* vocab, const std::string& text) {
  const auto len = static_cast<int32_t>(text.size());
  // A null buffer yields minus the number of tokens needed.
  const int32_t needed = -llama_tokenize(vocab, text.data(), len, nullptr, 0, true, true);
  std::vector<llama_token> tokens(static_cast<std::size_t>(needed));
  const int32_t n = llama_tokenize(vocab, text.data(), len, tokens.data(), needed, true, true);
  tokens.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return tokens;
}

std::string piece(const llama_vocab* vocab, llama_token token) {
  std::string out(64, '\0');
  int32_t n = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0,
                                   false);
  if (n < 0) {
    out.resize(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, false);
  }
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

struct Generation {
  std::size_t prompt_tokens = 0;
  std::string text;
  bool ended = false;  // stopped at an end-of-generation token
};

// Loads `model_path` and decodes `prompt` greedily (a seeded distribution
// sampler followed by the greedy one, so greedy decides) for at most
// `max_tokens` tokens.
Generation smoke_generate(const std::string& model_path, const std::string& prompt, int max_tokens) {
  Generation out;
  llama_model_params mparams = llama_model_default_params();
  mparams.n_gpu_layers = 0;
  ModelPtr model(llama_model_load_from_file(model_path.c_str(), mparams));
  EXPECT_NE(model, nullptr) << model_path;
  if (!model) return out;
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = 2048;
  cparams.n_batch = 512;
  cparams.n_ubatch = 512;
  // One thread: the model is tiny, and ggml's OpenMP workers (uninstrumented)
  // would otherwise show up as races in ThreadSanitizer builds.
  cparams.n_threads = 1;
  cparams.n_threads_batch = 1;
  cparams.no_perf = true;
  ContextPtr ctx(llama_init_from_model(model.get(), cparams));
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return out;

  llama_sampler_chain_params sparams = llama_sampler_chain_default_params();
  sparams.no_perf = true;
  SamplerPtr sampler(llama_sampler_chain_init(sparams));
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(1234));
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());

  const std::vector<llama_token> tokens = smoke_tokenize(vocab, prompt);
  out.prompt_tokens = tokens.size();
  Batch batch(512);
  EXPECT_GT(tokens.size(), 0u);
  EXPECT_LE(tokens.size(), static_cast<std::size_t>(batch.capacity()));
  if (tokens.empty() || tokens.size() > static_cast<std::size_t>(batch.capacity())) return out;
  batch.fill(tokens, 0);
  int pos = static_cast<int>(tokens.size());

  for (int i = 0; i < max_tokens; ++i) {
    if (llama_decode(ctx.get(), batch.get()) != 0) {
      ADD_FAILURE() << "llama_decode failed";
      return out;
    }
    // Samples from the last token's logits and accepts the token.
    const llama_token next = llama_sampler_sample(sampler.get(), ctx.get(), -1);
    if (llama_vocab_is_eog(vocab, next)) {
      out.ended = true;
      break;
    }
    out.text += piece(vocab, next);
    batch.fill({next}, pos++);
  }
  return out;
}

// --- tests --------------------------------------------------------------------

TEST(LlamaSmoke, GreedyGenerationOfATinyModelGivesTheAnswerItWasBuiltFor) {
  const std::string schema =
      "Table: users\n"
      "  {\"column\":\"pk\",\"primary_key\":true,\"type\":\"TEXT\"}\n"
      "  {\"column\":\"doc\",\"primary_key\":false,\"type\":\"JSON\"}\n";
  const std::string prompt = chat_prompt(schema, "how many users are there?");
  const std::string answers[] = {
      "SELECT * FROM users",
      "SELECT count(*) FROM users",
      "INSERT INTO users (pk, doc) VALUES ('z', '{}')",
      "<think>\n\n</think>\n\nSELECT * FROM orders;",
      "",  // end of generation at once
  };
  TestDir dir;
  int n = 0;
  for (const std::string& answer : answers) {
    const std::string path = dir.path("model" + std::to_string(n++) + ".gguf");
    ASSERT_TRUE(make_smoke_model(path, answer)) << answer;
    const Generation got = smoke_generate(path, prompt, 256);
    // The chat markers are parsed as single control tokens; read as plain
    // bytes they would give a longer prompt.
    EXPECT_EQ(got.prompt_tokens, 140u) << answer;
    EXPECT_EQ(got.text, answer);
    EXPECT_TRUE(got.ended) << answer;
  }
}

TEST(LlamaSmoke, AMissingModelFileFailsToLoadWithoutCrashing) {
  TestDir dir;
  llama_model_params mparams = llama_model_default_params();
  ModelPtr model(llama_model_load_from_file(dir.path("absent.gguf").c_str(), mparams));
  EXPECT_EQ(model, nullptr);
}

}  // namespace
}  // namespace nimbrook::ai
