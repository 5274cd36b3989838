// Turning a language model's answer into one SQL statement. Pure text
// functions: no model, no state, never fail (an empty result means the
// answer held no statement).
#pragma once

#include <string>
#include <string_view>

namespace nimbrook::ai {

// The statement in a piece of model output: white space trimmed, one code
// fence (```sql or ```) removed, then the text from the earliest statement
// keyword (SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, SHOW,
// DESCRIBE, EXPLAIN, WITH, ANALYZE, COPY; ASCII case ignored, also inside a
// longer word) up to and including the first ";" after it, trimmed again.
// Without a keyword the text starts at the beginning; without ";" it runs to
// the end. The result may be empty.
std::string extract_sql_from_text(std::string_view text);

// The statement in a whole answer: trimmed, cut at the first "<|im_end|>",
// with a think block ("<think>" up to the first "</think>" after it, or to
// the end when it is never closed) taken out. The statement comes from the
// text around the block, or, when that yields nothing, from inside the
// block. Empty when the answer holds no statement at all.
std::string sql_from_answer(std::string_view answer);

}  // namespace nimbrook::ai
