// The fixed keyword rules that turn one committed value into an insight:
// the text it is analysed as, its tags, risk score, summary and
// troubleshooting hint, and why they came out so (provenance).
//
// Deterministic and pure: the same value always gives the same synthesis.
// Every keyword test is a plain substring search over the text with ASCII
// letters lowered, so a keyword also counts inside a longer word ("reset"
// in "preset"). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ai_records.h"
#include "util/json_reader.h"

namespace nimbrook::ai {

// A text longer than this many bytes is summarised by its first whole
// characters within the limit, followed by "...".
inline constexpr std::size_t kSummaryLimitBytes = 220;
// A text of at least this many bytes starts from a higher base risk.
inline constexpr std::size_t kLongTextBytes = 241;
// At or above this risk a key without a more specific hint gets the
// "inspect recent writes" advice.
inline constexpr double kHintRiskBound = 0.5;

// The per-change result before the records are built.
struct ModelSynthesis {
  std::string summary;
  std::vector<std::string> tags;  // byte order, no duplicates, never empty
  std::string troubleshooting_hint;
  AiInsightProvenance provenance;
  double risk_score = 0.0;  // in [0, 1]

  bool operator==(const ModelSynthesis&) const = default;
};

// Appends the text tokens of `value`: scalars as `prefix` + their text
// (strings unquoted, numbers as the JSON writer prints them, null gives
// none), array elements with the same prefix, object members in byte order
// of their keys with the prefix `prefix` + key + "=".
// REQUIRES: `value` nests no deeper than the JSON reader allows (the walk
// recurses once per level).
void flatten_json(std::string_view prefix, const util::Json& value,
                  std::vector<std::string>& tokens);

// The text a value is analysed as: the flattened tokens joined by single
// spaces when the whole value is one JSON document that yields tokens;
// otherwise the bytes as UTF-8, ill-formed parts replaced by U+FFFD. A
// value the JSON reader refuses (too deeply nested, for one) is raw text.
std::string analysed_text(std::span<const std::uint8_t> value);

// Tags, summary, signals, risk and hint of `text`, normalised.
// REQUIRES: `text` is valid UTF-8 (as analysed_text gives it).
ModelSynthesis synthesize(std::string_view text);

}  // namespace nimbrook::ai
