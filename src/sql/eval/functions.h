// The scalar function library. `eval_scalar_function` (declared in
// eval_context.h) dispatches on the upper-cased name to one of the families:
// numeric (functions_numeric.cc), text (functions_text.cc,
// functions_text_edit.cc), conditional (functions_conditional.cc), date,
// time-series and full-text (functions_time.cc). Every function is total
// except for argument errors, unknown names and the text-size limit below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrook::sql {

// No function builds a text result larger than this; one that would fails
// with "<NAME>: text result exceeds the limit of 67108864 bytes" before the
// memory is requested.
inline constexpr std::size_t kMaxTextResultBytes = std::size_t{64} << 20;
// REPEAT produces at most this many copies.
inline constexpr std::uint64_t kMaxRepeatCount = 10'000;

// HIGHLIGHT: the words of `text` (split at Unicode white space, joined by
// single spaces), each word whose cleaned stem equals the stem of a token of
// `query` wrapped in "<<" and ">>" as it stood.
std::string highlight_text(std::string_view text, std::string_view query);

// The next number of the calling thread's xorshift generator, in [0, 1).
// Each thread seeds its own state from the wall clock at its first call.
double fastrand_f64();

}  // namespace nimbrook::sql
