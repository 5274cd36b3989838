// The AI records stored in the key space and their keys.
//
// For every committed change it analyses, the insight runtime stores an
// `AiInsight` under "__ai/insight/<hex key>/<ts, 20 digits>" and an
// `AiCorrelationRef` under "__ai/correlation/<cluster id>/<ts, 20 digits>/<hex
// key>", so that one prefix scan lists the insights of a key in commit order
// and another the members of a cluster. The SQL read-outs read them back.
//
// These live beside the fact records (not in the ai area) because the shard
// thread and SQL execution, which sit below the ai area, need `hex_encode`
// and the record readers too. Pure value types and functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "hasher.h"

namespace nimbrook::ai {

// Every AI record key begins with this prefix; changes to such keys are
// never analysed or risk-scored.
inline constexpr std::string_view kAiKeyPrefix = "__ai/";
inline constexpr std::string_view kInsightKeyPrefix = "__ai/insight/";
inline constexpr std::string_view kCorrelationKeyPrefix = "__ai/correlation";

// Severity bounds of a final risk score.
inline constexpr double kCriticalRisk = 0.75;
inline constexpr double kElevatedRisk = 0.45;

// Why an insight came out as it did.
struct AiInsightProvenance {
  std::vector<std::string> matched_signals;
  std::vector<std::string> risk_factors;
  std::string hint_basis;

  bool operator==(const AiInsightProvenance&) const = default;
};

struct AiInsight {
  std::string insight_id;
  std::string source_key_hex;
  std::uint64_t source_commit_ts = 0;
  std::string cluster_id;
  std::string summary;
  std::vector<std::string> tags;  // byte order, no duplicates
  double risk_score = 0.0;        // in [0, 1]
  std::string troubleshooting_hint;
  AiInsightProvenance provenance;
  std::string model_id;
  std::uint64_t generated_at_ms = 0;

  bool operator==(const AiInsight&) const = default;
};

// Membership of one change in a cluster; each field copies the insight's.
struct AiCorrelationRef {
  std::string cluster_id;
  std::string insight_id;
  std::string source_key_hex;
  std::uint64_t source_commit_ts = 0;
  double risk_score = 0.0;
  std::vector<std::string> tags;
  std::string summary;
  std::uint64_t generated_at_ms = 0;

  bool operator==(const AiCorrelationRef&) const = default;

  static AiCorrelationRef of(const AiInsight& insight);
};

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// True when `key` begins with "__ai/".
bool is_ai_key(std::span<const std::uint8_t> key);

// "<hex key>/<ts>" with ts in plain decimal.
std::string insight_id(std::span<const std::uint8_t> user_key, std::uint64_t commit_ts);
// "__ai/insight/<hex key>/<ts as exactly 20 digits>".
std::string insight_storage_key(std::span<const std::uint8_t> user_key, std::uint64_t commit_ts);
// "__ai/correlation/<cluster id>/<ts as exactly 20 digits>/<hex key>".
std::string correlation_storage_key(std::string_view cluster_id, std::uint64_t commit_ts,
                                    std::span<const std::uint8_t> user_key);

// "critical" at r >= 0.75, else "elevated" at r >= 0.45, else "normal".
std::string_view severity_word(double risk);
// "<minute, 10 digits>-<severity>-<hash, 16 hex digits>" where minute is
// generated_at_ms / 60000 and the hash is hasher.hash64 of
// "<minute>|<severity>|<tags joined by ','>". `tags` must already be in byte order.
std::string cluster_id(std::uint64_t generated_at_ms, double risk,
                       std::span<const std::string> tags, const Hasher& hasher);

// Compact JSON, keys in field order, risk_score as the shortest round-trip
// float (0.4, 1.0). Texts must be valid UTF-8.
std::string to_json(const AiInsightProvenance& provenance);
std::string to_json(const AiInsight& insight);
std::string to_json(const AiCorrelationRef& ref);

// Record readers over a stored value. Each accepts the object form (unknown
// keys skipped, a known field given twice rejected) or the array form
// (values in field order). A rejection is a Json error; callers skip such
// values.
//  - AiInsight: insight_id, cluster_id and provenance may be absent; every
//    other field is required, and an array must hold all 11 values.
//  - AiCorrelationRef: all 8 fields required.
[[nodiscard]] Result<AiInsight> read_ai_insight(std::span<const std::uint8_t> stored);
[[nodiscard]] Result<AiCorrelationRef> read_ai_correlation_ref(
    std::span<const std::uint8_t> stored);

}  // namespace nimbrook::ai
