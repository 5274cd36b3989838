/*
 * Builds the prompt from fixed pieces around the schema and the question, computes its length from
 * the same pieces without building it, and breaks up marker texts in user-supplied text.
 * sql_prompt_size and build_sql_prompt must add the same pieces. The engine checks the size before
 * it builds the prompt, and the reservation here relies on the same sum.
 */
#include "ai/llm_prompt.h"

#include <algorithm>
#include <array>

#include "util/utf8.h"

namespace nimbrook::ai {

const std::string_view kSqlSystemText =
    "You are a SQL translator for Nimbrook (a bitemporal database). Nimbrook SQL supports: "
    "SELECT, INSERT, UPDATE, DELETE, CREATE TABLE, SHOW TABLES, DESCRIBE <table>, "
    "time-travel (AS OF <timestamp>), aggregates (count, sum, avg, min, max), JOINs, CTEs, "
    "window functions. Output ONLY a single SQL statement, nothing else \u2014 no explanation, "
    "no markdown. /no_think";

const std::vector<std::string> kChatMarkers = {"<|im_start|>", "<|im_end|>", "<think>",
                                               "</think>"};

namespace {

// These four pieces and the system text are the prompt's only fixed bytes, and sql_prompt_size
// sums exactly these.
constexpr std::string_view kBeforeSystem = "<|im_start|>system\n";
constexpr std::string_view kBeforeSchema = "<|im_end|>\n<|im_start|>user\n";
constexpr std::string_view kBeforeQuestion = "\n\nQuestion: ";
constexpr std::string_view kAfterQuestion = "<|im_end|>\n<|im_start|>assistant\n";

}  // namespace

std::string build_sql_prompt(std::string_view question, std::string_view schema) {
  std::string prompt;
  prompt.reserve(sql_prompt_size(question.size(), schema.size()));
  prompt += kBeforeSystem;
  prompt += kSqlSystemText;
  prompt += kBeforeSchema;
  prompt += schema;
  prompt += kBeforeQuestion;
  prompt += question;
  prompt += kAfterQuestion;
  return prompt;
}

std::size_t sql_prompt_size(std::size_t question_bytes, std::size_t schema_bytes) {
  return kBeforeSystem.size() + kSqlSystemText.size() + kBeforeSchema.size() + schema_bytes +
         kBeforeQuestion.size() + question_bytes + kAfterQuestion.size();
}

std::string neutralize_markers(std::string_view text, const std::vector<std::string>& markers) {
  static constexpr std::string_view kZeroWidthSpace = "\u200B";
  // Vocabularies can hold thousands of marker texts; most positions of a
  // text start none of them.
  std::array<bool, 256> starts_marker{};
  for (const std::string& marker : markers) {
    if (!marker.empty()) starts_marker[static_cast<unsigned char>(marker.front())] = true;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The scan steps one whole character at a time, so the zero width space is never inserted
    // inside a multi-byte sequence.
    const std::size_t first_len = util::decode_utf8_step(text, pos).len;
    const std::string_view rest = text.substr(pos);
    const bool marked =
        starts_marker[static_cast<unsigned char>(rest.front())] &&
        std::any_of(markers.begin(), markers.end(), [&](const std::string& marker) {
          // A marker no longer than the current character cannot be split after it, so
          // single-character markers never match. For example, at "<think>x" first_len is 1 and
          // "<think>" matches, so the output is "<", U+200B, then "think>x".
          return marker.size() > first_len && rest.starts_with(marker);
        });
    out.append(text.substr(pos, first_len));
    if (marked) out.append(kZeroWidthSpace);
    pos += first_len;
  }
  return out;
}

}  // namespace nimbrook::ai
