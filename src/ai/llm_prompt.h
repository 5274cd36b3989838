// The chat prompt the text-to-SQL engine gives the model, and the
// neutralising of control-token texts inside the parts a user supplies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrook::ai {

// The system message (358 bytes, one line).
extern const std::string_view kSqlSystemText;

// The marker texts neutralised in user-supplied text whatever the model's
// vocabulary holds: the chat-role markers and the think-block tags.
extern const std::vector<std::string> kChatMarkers;

// "<|im_start|>system\n" + system text + "<|im_end|>\n<|im_start|>user\n" +
// schema + "\n\nQuestion: " + question + "<|im_end|>\n<|im_start|>assistant\n".
// The caller neutralises `schema` and `question` first.
std::string build_sql_prompt(std::string_view question, std::string_view schema);
// The size of build_sql_prompt(question, schema) for texts of these sizes.
std::size_t sql_prompt_size(std::size_t question_bytes, std::size_t schema_bytes);

// `text` with every occurrence of a `markers` text broken up by a U+200B
// ZERO WIDTH SPACE after its first character, so that a tokenizer parsing
// special tokens reads it as plain text. Scanning resumes right after that
// first character, so overlapping occurrences are broken too and no marker
// text survives (markers of a single character cannot be broken and are
// left alone). Text without markers comes back byte for byte.
std::string neutralize_markers(std::string_view text, const std::vector<std::string>& markers);

}  // namespace nimbrook::ai
