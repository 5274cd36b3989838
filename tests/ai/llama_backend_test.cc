// LlamaModel where memory runs short and where the library ends the process:
// each case runs in a child process of its own (the limits and the library's
// handlers are process-wide), with a tiny generated model (tiny_model.h).
#include "ai/llama_backend.h"

#include <ggml.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "ai/llm_prompt.h"
#include "test_dir.h"
#include "tiny_model.h"

namespace nimbrook::ai {
namespace {

using testing::document_table_schema;
using testing::make_tiny_model;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// They reserve more address space than any limit leaves.
constexpr bool kLimitsUnderSanitizer = true;
#else
constexpr bool kLimitsUnderSanitizer = false;
#endif

// In the child: ends it with `code` and says why unless `holds`.
void require_in_child(bool holds, int code, const std::string& why) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(code);
}

// Caps the process's address space at what it uses plus `headroom` bytes;
// 0 lifts the cap.
void limit_address_space(std::uint64_t headroom) {
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t cap = headroom == 0 ? RLIM_INFINITY : static_cast<rlim_t>(pages * 4096 + headroom);
  const rlimit limit{cap, RLIM_INFINITY};
  require_in_child(::setrlimit(RLIMIT_AS, &limit) == 0, 2, "setrlimit failed");
}

// Whether `detail` is `before`, a byte count, then `after`.
bool says_bytes_needed(std::string_view detail, std::string_view before, std::string_view after) {
  if (!detail.starts_with(before) || !detail.ends_with(after)) return false;
  const std::string_view count =
      detail.substr(before.size(), detail.size() - before.size() - after.size());
  return !count.empty() &&
         std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool answers_show_tables(const Result<std::string>& answer) {
  return answer && *answer == "SHOW TABLES";
}

// The tiny model's context alone takes more than this.
constexpr std::uint64_t kShortHeadroom = 10 << 20;

void ask_while_memory_runs_short(const std::string& path) {
  const std::string prompt = build_sql_prompt("which tables?", document_table_schema("t"));
  limit_address_space(kShortHeadroom);
  auto refused = LlamaModel::load(path);
  require_in_child(!refused, 3, "loaded under the limit");
  require_in_child(refused.error().kind() == ErrorKind::OutOfMemory, 4,
                   refused.error().to_string());
  require_in_child(says_bytes_needed(refused.error().detail(),
                                     "loading the model " + path + " needs ", " bytes"),
                   5, refused.error().detail());

  limit_address_space(0);
  auto model = LlamaModel::load(path);
  require_in_child(model.has_value(), 6, "no load once memory is back");
  require_in_child(answers_show_tables((*model)->generate(prompt, 64)), 7, "no answer");

  // This thread has decoded: its decoding threads are there.
  limit_address_space(kShortHeadroom);
  auto short_question = (*model)->generate(prompt, 64);
  require_in_child(!short_question && short_question.error().kind() == ErrorKind::OutOfMemory, 8,
                   "answered under the limit");
  require_in_child(says_bytes_needed(short_question.error().detail(), "a question needs ",
                                     " bytes for the model's context and compute buffers"),
                   9, short_question.error().detail());
  limit_address_space(0);

  // A thread that has not decoded needs its own.
  Result<std::string> elsewhere = fail(NimbrookError::llm("not asked"));
  std::thread([&] {
    limit_address_space(kShortHeadroom);
    elsewhere = (*model)->generate(prompt, 64);
    limit_address_space(0);
  }).join();
  require_in_child(!elsewhere && elsewhere.error().kind() == ErrorKind::OutOfMemory, 10,
                   "answered under the limit on a new thread");
  require_in_child(
      says_bytes_needed(elsewhere.error().detail(), "a question needs ",
                        " bytes for the model's context, compute buffers and 3 decoding threads"),
      11, elsewhere.error().detail());

  require_in_child(answers_show_tables((*model)->generate(prompt, 64)), 12, "no answer at the end");
  std::exit(0);
}

TEST(LlamaBackendDeathTest, MemoryShortForALoadOrAQuestionIsOutOfMemoryAndTheModelServesAfter) {
  if (kLimitsUnderSanitizer) GTEST_SKIP() << "needs a build without sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no decoding threads yet
  TestDir dir;
  const std::string path = dir.path("m.gguf");
  ASSERT_TRUE(make_tiny_model(path, "SHOW TABLES"));
  EXPECT_EXIT(ask_while_memory_runs_short(path), ::testing::ExitedWithCode(0), "");
}

void abort_in_the_library(const std::string& path) {
  require_in_child(LlamaModel::load(path).has_value(), 2, "no load");
  ggml_abort("ggml/src/some-file.c", 42, "simulated failure %d", 7);
}

TEST(LlamaBackendDeathTest, TheLibraryEndingTheProcessWritesItsMessageAndStartsNoDebugger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDir dir;
  const std::string path = dir.path("m.gguf");
  ASSERT_TRUE(make_tiny_model(path, "SHOW TABLES"));
  // The message alone: no backtrace, no debugger's output.
  EXPECT_EXIT(abort_in_the_library(path), ::testing::KilledBySignal(SIGABRT),
              "^nimbrook: error: ggml/src/some-file\\.c:42: simulated failure 7\n$");
}

}  // namespace
}  // namespace nimbrook::ai
