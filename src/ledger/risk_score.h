// The quick risk score of a value and the inline risk record the shard
// thread stores beside a risky single put.
//
// `quick_risk_score` adds a fixed weight per keyword group found anywhere in
// the bytes (case-sensitive, each group once, summed in group order in
// double precision) and caps the sum at 1.0; inputs under 5 bytes score 0.
// Pure, allocation-free, callable from any thread.
//
// An inline risk record is built for a put whose key does not begin "__ai/"
// and whose value scores at least 0.75: key "__ai/risk/<hex key>/<ts>" (ts in
// plain decimal, unpadded), value {"risk":<score, 4 decimals>,"source_ts":<ts>}.
// Choosing its commit timestamp (the put's + 1) and storing it is the
// shard's job.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrook::ai {

inline constexpr std::string_view kRiskKeyPrefix = "__ai/risk/";
// Puts scoring at least this get an inline risk record.
inline constexpr double kInlineRiskThreshold = 0.75;

double quick_risk_score(std::span<const std::uint8_t> value);

struct InlineRiskRecord {
  std::string key;    // the record's user key
  std::string value;  // its JSON bytes
  double score = 0.0;
};

// The record for a put of `value` under `user_key` committed at `commit_ts`,
// or nullopt when the key is an AI key or the score is below the threshold.
std::optional<InlineRiskRecord> inline_risk_record(std::span<const std::uint8_t> user_key,
                                                   std::span<const std::uint8_t> value,
                                                   std::uint64_t commit_ts);

inline constexpr int kMaxFixedDecimals = 20;

// `value` with exactly `decimals` digits after the point, rounded to nearest
// (ties to even) from the double's exact value: 0.75 at 4 gives "0.7500".
// REQUIRES: 0 <= decimals <= kMaxFixedDecimals.
std::string format_fixed(double value, int decimals);

}  // namespace nimbrook::ai
