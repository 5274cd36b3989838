// The only file that includes llama.h. Every llama.cpp handle has an owner
// here; nothing of llama.cpp escapes this file.
#include "ai/llama_backend.h"

#include <dlfcn.h>
#include <gguf.h>
#include <llama.h>
#include <unistd.h>

// The library's staging interface, for llama_get_memory_breakdown: the sizes
// of a dry run (see "memory needs" below). It is C++ and may change with the
// pinned version; nothing of it leaves this file.
#include <llama-ext.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "ai/memory_check.h"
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

void route_library_log(ggml_log_level level, const char* text, void* /*user*/) noexcept {
  if (text == nullptr) return;
  std::string_view line = util::trim_white_space(text);
  if (line.empty()) return;
  // Called from the library's C code, which no exception may cross: a line
  // that memory is too short to keep is dropped.
  try {
    if (level == GGML_LOG_LEVEL_ERROR) {
      if (captured_error != nullptr && captured_error->empty()) captured_error->assign(line);
      util::log(util::LogLevel::Warn, line);
    } else if (level == GGML_LOG_LEVEL_WARN) {
      util::log(util::LogLevel::Warn, line);
    } else if (level == GGML_LOG_LEVEL_INFO) {
      util::log(util::LogLevel::Debug, line);
    }
  } catch (...) {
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

// --- the process, before the library's first call ---------------------------
// ggml ends the process on a failed assertion, by default after forking a
// debugger (gdb, lldb) to print a backtrace, which may keep the process for
// as long as the debugger runs, or for ever when memory is short for it too.
// Its ggml.cpp, where it is linked in, also installs at load a terminate
// handler that does the same. Before its first call the process is set up
// so that such an end writes the library's message to standard error and
// aborts at once.

void write_all_to_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ggml's abort callback: it allocates nothing, as memory may be what ran out.
void write_library_abort(const char* message) {
  write_all_to_stderr("nimbrook: error: ");
  write_all_to_stderr(message != nullptr ? message : "llama.cpp aborted");
  write_all_to_stderr("\n");
}

// ggml's terminate handler lives in the object that holds ggml_abort; the C++
// runtime's and a host's handlers live elsewhere (unless all of them are
// linked into one program, whose handler is then set back to the runtime's).
void undo_library_terminate_handler() {
  const std::terminate_handler current = std::get_terminate();
  Dl_info handler_object{};
  Dl_info library_object{};
  if (current != nullptr && ::dladdr(reinterpret_cast<void*>(current), &handler_object) != 0 &&
      ::dladdr(reinterpret_cast<void*>(&ggml_abort), &library_object) != 0 &&
      handler_object.dli_fbase == library_object.dli_fbase) {
    std::set_terminate(nullptr);  // the runtime's default handler
  }
}

void prepare_process_for_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    ggml_set_abort_callback(write_library_abort);
    undo_library_terminate_handler();
  });
}

// --- the process-wide backend ----------------------------------------------
// Initialised with the first reference and freed with the last, so that
// any number of models (of any number of databases) can live side by side.

std::mutex backend_mutex;
std::uint64_t backend_refs = 0;  // guarded by backend_mutex

}  // namespace

// The backend reference and the owners below are members of
// `LlamaModel::Handles`, so they are not in the anonymous namespace. Every
// path into the library takes a backend reference first.
class BackendRef {
 public:
  BackendRef() {
    prepare_process_for_library();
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
struct GgufFree {
  void operator()(gguf_context* g) const { gguf_free(g); }
};

namespace {

using ModelPtr = std::unique_ptr<llama_model, ModelFree>;
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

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

// --- memory needs ------------------------------------------------------------
// The library's large buffers (weights, KV cache, compute) are checked: when
// one cannot be had, the call fails. Many of its other allocations are not:
// ggml_init's metadata (an assertion), the scheduler's tables (malloc'd and
// written unchecked), the CPU backend's thread pool, libgomp's threads and
// teams (it exits). When a checked allocation succeeds and leaves too
// little, an unchecked one after it ends the process. So a step into the
// library is taken only once everything it will take, of both kinds, can be
// had at once (memory_available):
//   - loading a model: its file, mapped whole; the weights the CPU backend
//     copies out of the mapping (repacked for its kernels); the metadata read
//     from the file's header (vocabulary, merges, tensor records);
//   - a question: its context's buffers (KV cache, compute); the CPU
//     backend's work buffer (below); the bookkeeping of the context's graphs
//     and scheduler; per vocabulary token, the logits and the sampler's
//     candidates; and the stacks of the decoding threads libgomp makes for
//     the calling thread at its first decode;
//   - every step: a margin for the library's small allocations (contexts'
//     headers, thread pool and team records) and page rounding.
// The sizes of a question are the library's own: at load, a dry run reads
// the model's metadata and builds a context as a question does, with every
// buffer sized and none allocated (no_alloc); llama_get_memory_breakdown
// gives the buffers, and the heap the context keeps is its bookkeeping. The
// dry run itself is guarded by estimates from the file's header.

// Measured, once the calling thread has its decoding threads, a question
// needs 25 MiB of address space with the tiny test model and 113 MiB with
// one of a 46,000-token vocabulary, where the sizes below come to 27 and
// 118 MiB. The margin is for what they leave out: the contexts' headers,
// the batch, the thread pool and team records, page rounding.
constexpr std::uint64_t kLibraryMarginBytes = 8 << 20;
// Heap a load takes at its peak per byte of the file's header (the header
// read whole, then the vocabulary's tables, and the library's tables of its
// first use): measured 10.8 with a 46,000-token vocabulary.
constexpr std::uint64_t kMetadataBytesPerHeaderByte = 12;
// Bookkeeping per node of a context's graph, mostly the scheduler's room for
// the inputs of each split: measured 22.4 KiB with 1,024 nodes. The library
// gives graphs of most architectures 8 nodes per tensor, 1,024 at least, and
// of a few up to 64 per tensor: the dry run, which builds such a graph
// before anything has measured it, is checked against the most.
constexpr std::uint64_t kGraphNodeBytes = 24 << 10;
constexpr std::uint64_t kMinGraphNodes = 1024;
constexpr std::uint64_t kGraphNodesPerTensor = 8;
constexpr std::uint64_t kMostGraphNodesPerTensor = 64;
// The logits of an output, the vocabulary's token ids, the sampler's
// candidates and its working copies.
constexpr std::uint64_t kBytesPerVocabToken = 64;
// The CPU backend's work buffer holds, at its largest, the activations a
// matrix product reads converted to the type of its weights' dot product:
// no more bytes than the activations in 32-bit floats, which the compute
// buffer holds. The widest are a batch of the feed-forward layer's inner
// rows, 3 to 4 times the model's width in common models (taken as 8).
constexpr std::uint64_t kWidestActivationPerModelWidth = 8;

std::uint64_t cpu_work_buffer_bound(std::uint64_t compute_bytes, std::uint64_t model_width) {
  return std::min(compute_bytes,
                  kLlmBatchTokens * kWidestActivationPerModelWidth * model_width * sizeof(float));
}

// Threads a decode runs on, the calling thread included.
#if defined(__SANITIZE_THREAD__)
// ggml's OpenMP workers synchronise through libgomp, which ThreadSanitizer
// cannot see; decode on the calling thread alone in such builds.
constexpr std::int32_t kDecodingThreads = 1;
#else
constexpr std::int32_t kDecodingThreads = GGML_DEFAULT_N_THREADS;
#endif

// The decoding threads libgomp keeps for the calling thread: it makes them
// at the thread's first parallel region and keeps them until the thread
// ends. Every decode graph holds matrix products, which ggml splits over all
// its threads, so a decode that succeeded has formed the whole team.
thread_local std::int32_t decoding_workers_kept = 0;

// The parameters of a question's context, for the dry run and the real one.
llama_context_params question_context_params() {
  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = kLlmContextTokens;
  cparams.n_threads = kDecodingThreads;
  cparams.n_threads_batch = kDecodingThreads;
  return cparams;
}

std::uint64_t graph_bookkeeping_estimate(std::uint64_t tensors, std::uint64_t nodes_per_tensor) {
  return kGraphNodeBytes * std::max(kMinGraphNodes, nodes_per_tensor * tensors);
}

// What a model file's header tells of a load.
struct ModelFileSizes {
  std::uint64_t file_bytes = 0;
  std::uint64_t header_bytes = 0;
  std::uint64_t tensors = 0;
};

// What the library takes besides the metadata, as its dry run reports it.
struct DryRunSizes {
  std::uint64_t copied_weight_bytes = 0;
  std::uint64_t kv_cache_bytes = 0;
  std::uint64_t compute_bytes = 0;
  std::uint64_t bookkeeping_bytes = 0;
};

// Whether the reason the library logged for a failure is a memory shortage,
// in the words of its allocators (ggml_aligned_malloc, the buffer types,
// std::bad_alloc caught by the loader, mmap's ENOMEM).
bool reports_memory_shortage(std::string_view reason) {
  for (std::string_view words :
       {"insufficient memory", "failed to allocate", "bad_alloc", "Cannot allocate memory"}) {
    if (reason.find(words) != std::string_view::npos) return true;
  }
  return false;
}

NimbrookError load_failure(const std::string& path, const std::string& reason) {
  if (reports_memory_shortage(reason)) {
    return NimbrookError::out_of_memory("loading the model " + path + ": " + reason);
  }
  return NimbrookError::llm("failed to load model " + path + ": " + reason);
}

NimbrookError question_failure(const std::string& what, const std::string& reason) {
  if (reports_memory_shortage(reason)) return NimbrookError::out_of_memory("a question: " + reason);
  return NimbrookError::llm(what + reason);
}

// OutOfMemory naming `what()` unless `bytes` can be had now, the heap's free
// memory given back to the system first if need be.
template <class What>
Status require_memory(std::uint64_t bytes, What&& what, ShortText brief) {
  if (memory_available(bytes)) return {};
  release_free_heap();
  if (memory_available(bytes)) return {};
  return fail(out_of_memory_error(what, brief));
}

Status require_load_memory(const std::string& path, std::uint64_t bytes) {
  return require_memory(
      bytes,
      [&] { return "loading the model " + path + " needs " + std::to_string(bytes) + " bytes"; },
      "loading a model");
}

// The sizes in the header of the GGUF file at `path`, read without keeping
// any of it; fails as the load would.
Result<ModelFileSizes> read_model_file_sizes(const std::string& path) {
  LogCapture log;
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;  // no tensor metadata
  GgufPtr header(gguf_init_from_file(path.c_str(), params));
  if (!header) return fail(load_failure(path, log.reason_or("the file is not a GGUF model")));
  ModelFileSizes sizes;
  std::error_code error;
  const std::uintmax_t file_bytes = std::filesystem::file_size(path, error);
  sizes.file_bytes = error ? 0 : file_bytes;  // gone since: the load says so
  sizes.header_bytes = gguf_get_data_offset(header.get());
  sizes.tensors =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, gguf_get_n_tensors(header.get())));
  return sizes;
}

// The library's dry run of the model at `path` and a question's context on
// it (see above); fails as the load would.
Result<DryRunSizes> dry_run(const std::string& path) {
  LogCapture log;
  llama_model_params mparams = llama_model_default_params();
  mparams.no_alloc = true;                   // sizes every buffer, allocates none
  mparams.load_mode = LLAMA_LOAD_MODE_NONE;  // and maps nothing
  ModelPtr model(llama_model_load_from_file(path.c_str(), mparams));
  if (!model) {
    return fail(load_failure(path, log.reason_or("the file is not a loadable GGUF model")));
  }
  const std::uint64_t heap_before = heap_bytes_in_use();
  ContextPtr context(llama_init_from_model(model.get(), question_context_params()));
  const std::uint64_t heap_after = heap_bytes_in_use();
  if (!context) {
    return fail(load_failure(path, log.reason_or("llama_init_from_model returned no context")));
  }
  DryRunSizes sizes;
  sizes.bookkeeping_bytes = heap_after > heap_before ? heap_after - heap_before : 0;
  const ggml_backend_buffer_type_t read_in_place = ggml_backend_cpu_buffer_type();
  for (const auto& [type, bytes] : llama_get_memory_breakdown(context.get())) {
    // Weights the CPU backend reads as they are stay in the mapped file;
    // those of another buffer type are copied out of it.
    if (type != read_in_place) sizes.copied_weight_bytes += bytes.model;
    sizes.kv_cache_bytes += bytes.context;
    sizes.compute_bytes += bytes.compute;
  }
  return sizes;
}

}  // namespace

struct LlamaModel::Handles {
  BackendRef backend;  // declared first: released after the model
  ModelPtr model;
  const llama_vocab* vocab = nullptr;
};

LlamaModel::LlamaModel(std::unique_ptr<Handles> handles, std::uint64_t question_bytes)
    : handles_(std::move(handles)), question_bytes_(question_bytes) {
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
  const auto memory_ran_out = [&] { return "loading the model " + path + ": memory ran out"; };
  return catch_out_of_memory(
      memory_ran_out,
      [&]() -> Result<std::unique_ptr<LlamaModel>> {
        // Starting the backend and reading the file's header take little, but
        // in allocations that end the process when they fail.
        NB_TRY(require_load_memory(path, kLibraryMarginBytes));
        auto handles = std::make_unique<Handles>();  // may initialise the backend
        // The library's loader touches process-wide tables without a lock of its
        // own: two engines (of two databases) load one at a time.
        static std::mutex load_mutex;
        std::lock_guard load_lock(load_mutex);

        const ModelFileSizes file = NB_TRY(read_model_file_sizes(path));
        const std::uint64_t metadata_bytes = kMetadataBytesPerHeaderByte * file.header_bytes;
        NB_TRY(require_load_memory(
            path, metadata_bytes +
                      graph_bookkeeping_estimate(file.tensors, kMostGraphNodesPerTensor) +
                      kLibraryMarginBytes));
        const DryRunSizes sizes = NB_TRY(dry_run(path));
        NB_TRY(require_load_memory(path, file.file_bytes + sizes.copied_weight_bytes +
                                             metadata_bytes + kLibraryMarginBytes));

        LogCapture log;
        handles->model.reset(
            llama_model_load_from_file(path.c_str(), llama_model_default_params()));
        if (!handles->model) {
          return fail(load_failure(path, log.reason_or("the file is not a loadable GGUF model")));
        }
        handles->vocab = llama_model_get_vocab(handles->model.get());
        const auto vocab_tokens =
            static_cast<std::uint64_t>(std::max(0, llama_vocab_n_tokens(handles->vocab)));
        const auto model_width =
            static_cast<std::uint64_t>(std::max(0, llama_model_n_embd(handles->model.get())));
        // Another thread freeing memory during the dry run hides some of the
        // bookkeeping it measured: never count less than most models take.
        const std::uint64_t bookkeeping_bytes =
            std::max(sizes.bookkeeping_bytes,
                     graph_bookkeeping_estimate(file.tensors, kGraphNodesPerTensor));
        const std::uint64_t question_bytes =
            bookkeeping_bytes + sizes.kv_cache_bytes + sizes.compute_bytes +
            cpu_work_buffer_bound(sizes.compute_bytes, model_width) +
            kBytesPerVocabToken * vocab_tokens + kLibraryMarginBytes;
        return std::unique_ptr<LlamaModel>(new LlamaModel(std::move(handles), question_bytes));
      },
      "loading a model");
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
  const std::int32_t new_workers = std::max(0, kDecodingThreads - 1 - decoding_workers_kept);
  const std::uint64_t bytes =
      question_bytes_ + static_cast<std::uint64_t>(new_workers) * new_thread_bytes();
  NB_TRY(require_memory(
      bytes,
      [&] {
        std::string what = "a question needs " + std::to_string(bytes) + " bytes for the model's ";
        if (new_workers == 0) return what + "context and compute buffers";
        return what + "context, compute buffers and " + std::to_string(new_workers) +
               (new_workers == 1 ? " decoding thread" : " decoding threads");
      },
      "a question"));
  return catch_out_of_memory(
      [] { return std::string("a question: memory ran out while the model ran"); },
      [&] { return run_generation(prompt, max_tokens); }, "a question");
}

Result<std::string> LlamaModel::run_generation(std::string_view prompt,
                                               std::uint64_t max_tokens) const {
  const llama_vocab* vocab = handles_->vocab;
  LogCapture log;

  ContextPtr ctx(llama_init_from_model(handles_->model.get(), question_context_params()));
  if (!ctx) {
    return fail(question_failure("failed to create context: ",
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
    return fail(question_failure("initial decode failed: ", decode_reason(rc, log)));
  }
  decoding_workers_kept = std::max(decoding_workers_kept, kDecodingThreads - 1);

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
      return fail(question_failure("decode failed: ", decode_reason(rc, log)));
    }
    if (pos == UINT64_MAX) break;
  }
  output += utf8.finish();
  return std::string(util::trim_white_space(output));
}

}  // namespace nimbrook::ai
