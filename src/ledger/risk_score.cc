/*
 * Scores a value's bytes for risk keywords and builds the inline risk record for a put whose score
 * reaches the threshold. quick_risk_score supplies the only input to inline_risk_record's
 * decision, and format_fixed renders that score into the record's JSON. Nothing here keeps state
 * between calls.
 */
#include "ledger/risk_score.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

#include "ledger/ai_records.h"
#include "util/number_text.h"

namespace nimbrook::ai {
namespace {

// One group adds its weight at most once, however many of its needles occur.
struct KeywordGroup {
  std::array<std::string_view, 3> needles;  // unused slots are empty
  double weight;
};

// Summed in this order, so equal sets of matches always give the same double.
constexpr std::array<KeywordGroup, 6> kGroups = {{
    {{"error", "Error", "ERROR"}, 0.30},
    {{"failed", "Failed", "FAILED"}, 0.25},
    {{"critical", "Critical", "CRITICAL"}, 0.35},
    {{"unauthorized", "Unauthorized", ""}, 0.40},
    {{"timeout", "Timeout", ""}, 0.20},
    {{"panic", "PANIC", ""}, 0.40},
}};

constexpr std::size_t kMinScoredBytes = 5;

}  // namespace

double quick_risk_score(std::span<const std::uint8_t> value) {
  if (value.size() < kMinScoredBytes) return 0.0;
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  double sum = 0.0;
  for (const KeywordGroup& group : kGroups) {
    for (std::string_view needle : group.needles) {
      // Empty slots must be skipped because find of an empty view matches at position 0 in any
      // text, which would add that group's weight to every scored value.
      if (!needle.empty() && text.find(needle) != std::string_view::npos) {
        sum += group.weight;
        break;
      }
    }
  }
  // The cap applies after summing. For example, "critical error" gives 0.35 + 0.30 = 0.65, below
  // the threshold, and adding "panic" gives 1.05, which is returned as 1.0.
  return std::min(sum, 1.0);
}

std::optional<InlineRiskRecord> inline_risk_record(std::span<const std::uint8_t> user_key,
                                                   std::span<const std::uint8_t> value,
                                                   std::uint64_t commit_ts) {
  // Keys already under the AI prefix never get a record, so a risk record is never scored for
  // itself.
  if (is_ai_key(user_key)) return std::nullopt;
  const double score = quick_risk_score(value);
  if (!(score >= kInlineRiskThreshold)) return std::nullopt;  // NaN writes nothing

  InlineRiskRecord record;
  record.score = score;
  // The key is the prefix, the hex of the user key, '/', and the commit timestamp in decimal, with
  // no separator between the prefix and the hex.
  record.key.append(kRiskKeyPrefix);
  record.key.append(hex_encode(user_key));
  record.key.push_back('/');
  util::append_u64(record.key, commit_ts);

  record.value = "{\"risk\":";
  record.value.append(format_fixed(score, 4));
  record.value.append(",\"source_ts\":");
  util::append_u64(record.value, commit_ts);
  record.value.push_back('}');
  return record;
}

std::string format_fixed(double value, int decimals) {
  assert(decimals >= 0 && decimals <= kMaxFixedDecimals);
  // Room for any finite double in fixed notation: 309 integer digits, sign,
  // point and the decimals.
  std::array<char, 340> buf;
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  // A failed conversion yields an empty string rather than an error.
  if (ec != std::errc()) return std::string();
  return std::string(buf.data(), end);
}

}  // namespace nimbrook::ai
