/*
 * Builds the storage keys, ids and JSON forms of AI insight and correlation records, and reads
 * them back. Storage keys embed commit timestamps zero-padded to 20 digits, so byte order follows
 * numeric order in prefix scans; insight ids use plain decimal. cluster_id groups insights by
 * minute of generation, severity word and a hash of the tags. The writers emit fields in the order
 * of kInsightFields and kCorrelationFields, which the readers also use to place values in the
 * array form.
 */
#include "ledger/ai_records.h"

#include <array>
#include <charconv>

#include "util/json_reader.h"
#include "util/json_record.h"
#include "util/json_writer.h"
#include "util/number_text.h"

namespace nimbrook::ai {
namespace {

using util::Json;
using util::JsonRecord;
using util::JsonWriter;

// Appends `value` in decimal, left-padded with zeros to `width` digits.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  // 20 characters hold any u64 (the largest has 20 digits), so to_chars always has room and its
  // error code is not checked.
  std::array<char, 20> digits;
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  const auto n = static_cast<std::size_t>(end - digits.data());
  // 42 at width 20 gives eighteen zeros then "42". A value with more digits than `width` is
  // written in full, unpadded.
  if (n < width) out.append(width - n, '0');
  out.append(digits.data(), n);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  // Each byte yields its high nibble, then its low nibble, as indexes into the digit table. 0xA7
  // gives "a7".
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
}

// This is the width of the largest u64, so every padded timestamp has the same length and byte
// order equals numeric order.
constexpr std::size_t kTimestampDigits = 20;

// --- writing ---

void write_provenance(JsonWriter& w, const AiInsightProvenance& p) {
  // Field order matches kProvenanceFields, which fixes positions in the array form.
  w.begin_object();
  w.key("matched_signals").strings(p.matched_signals);
  w.key("risk_factors").strings(p.risk_factors);
  w.key("hint_basis").string(p.hint_basis);
  w.end_object();
}

// --- reading ---

Result<std::string> read_string(const Json* value) {
  // A null pointer means the field was absent, and reads as an empty string. A present value that
  // is not a string fails.
  if (value == nullptr) return std::string();
  return util::json_as_string(*value);
}

Result<std::vector<std::string>> read_strings(const Json* value) {
  std::vector<std::string> out;
  // An absent field gives an empty list. Otherwise every element must be a string, and the first
  // non-string fails the whole read.
  if (value == nullptr) return out;
  const Json::array_t* elements = NB_TRY(util::json_as_array(*value));
  out.reserve(elements->size());
  for (const Json& e : *elements) out.push_back(NB_TRY(util::json_as_string(e)));
  return out;
}

Result<double> read_number(const Json& value) {
  if (!value.is_number()) return fail(util::json_type_error(value, "f64"));
  return value.get<double>();
}

constexpr std::array<std::string_view, 3> kProvenanceFields = {"matched_signals", "risk_factors",
                                                               "hint_basis"};
// This order is both the array-form position of each value and the key order to_json writes.
constexpr std::array<std::string_view, 11> kInsightFields = {
    "insight_id", "source_key_hex", "source_commit_ts",     "cluster_id",
    "summary",    "tags",           "risk_score",           "troubleshooting_hint",
    "provenance", "model_id",       "generated_at_ms"};
constexpr std::array<std::string_view, 8> kCorrelationFields = {
    "cluster_id", "insight_id", "source_key_hex", "source_commit_ts",
    "risk_score", "tags",       "summary",        "generated_at_ms"};

// Every field may be absent; an array may stop early.
Result<AiInsightProvenance> read_provenance(const Json& value) {
  const JsonRecord r =
      NB_TRY(JsonRecord::read(value, "AiInsightProvenance", kProvenanceFields, 0));
  AiInsightProvenance p;
  // Absent fields stay empty through the pointer-taking readers rather than failing.
  p.matched_signals = NB_TRY(read_strings(r.get("matched_signals")));
  p.risk_factors = NB_TRY(read_strings(r.get("risk_factors")));
  p.hint_basis = NB_TRY(read_string(r.get("hint_basis")));
  return p;
}

}  // namespace

AiCorrelationRef AiCorrelationRef::of(const AiInsight& insight) {
  // Carries only the fields both records share. troubleshooting_hint, provenance and model_id stay
  // with the insight.
  return AiCorrelationRef{
      .cluster_id = insight.cluster_id,
      .insight_id = insight.insight_id,
      .source_key_hex = insight.source_key_hex,
      .source_commit_ts = insight.source_commit_ts,
      .risk_score = insight.risk_score,
      .tags = insight.tags,
      .summary = insight.summary,
      .generated_at_ms = insight.generated_at_ms,
  };
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  // Reinterprets the characters as bytes, so both overloads give the same hex for the same data.
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool is_ai_key(std::span<const std::uint8_t> key) {
  // The length check comes before comparing the first five bytes, so a shorter key is false
  // without reading past its end.
  return key.size() >= kAiKeyPrefix.size() &&
         std::string_view(reinterpret_cast<const char*>(key.data()), kAiKeyPrefix.size()) ==
             kAiKeyPrefix;
}

std::string insight_id(std::span<const std::uint8_t> user_key, std::uint64_t commit_ts) {
  std::string out;
  append_hex(out, user_key);
  out.push_back('/');
  // Plain decimal, unpadded: user key "ab" (0x61 0x62) at ts 7 gives "6162/7".
  util::append_u64(out, commit_ts);
  return out;
}

std::string insight_storage_key(std::span<const std::uint8_t> user_key, std::uint64_t commit_ts) {
  std::string out(kInsightKeyPrefix);
  append_hex(out, user_key);
  out.push_back('/');
  // The same inputs give "__ai/insight/6162/00000000000000000007". The padded timestamp keeps a
  // key's insights in commit order.
  append_padded(out, commit_ts, kTimestampDigits);
  return out;
}

std::string correlation_storage_key(std::string_view cluster_id, std::uint64_t commit_ts,
                                    std::span<const std::uint8_t> user_key) {
  std::string out(kCorrelationKeyPrefix);
  // The correlation prefix has no trailing slash, so it is added here. Cluster "c", ts 7, key "ab"
  // gives "__ai/correlation/c/00000000000000000007/6162".
  out.push_back('/');
  out.append(cluster_id);
  out.push_back('/');
  append_padded(out, commit_ts, kTimestampDigits);
  out.push_back('/');
  append_hex(out, user_key);
  return out;
}

std::string_view severity_word(double risk) {
  // Bounds are inclusive and tested from the top: 0.75 is critical, 0.45 elevated, 0.44 normal.
  // NaN fails both comparisons and reads as normal.
  if (risk >= kCriticalRisk) return "critical";
  if (risk >= kElevatedRisk) return "elevated";
  return "normal";
}

std::string cluster_id(std::uint64_t generated_at_ms, double risk,
                       std::span<const std::string> tags, const Hasher& hasher) {
  // Integer division puts all insights generated in the same minute together: 125000 ms gives
  // minute 2.
  const std::uint64_t minute = generated_at_ms / 60000;
  const std::string_view severity = severity_word(risk);

  std::string hash_input;
  // The hash input uses the unpadded minute. Minute 2, risk 0.5 and tags {"db","net"} hash
  // "2|elevated|db,net". The tags must already be sorted, or equal tag sets hash differently.
  util::append_u64(hash_input, minute);
  hash_input.push_back('|');
  hash_input.append(severity);
  hash_input.push_back('|');
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) hash_input.push_back(',');
    hash_input.append(tags[i]);
  }
  const std::uint64_t hash = hasher.hash64(
      std::span(reinterpret_cast<const std::uint8_t*>(hash_input.data()), hash_input.size()));

  std::string out;
  // The id uses the minute padded to 10 digits, for example "0000000002-elevated-".
  append_padded(out, minute, 10);
  out.push_back('-');
  out.append(severity);
  out.push_back('-');
  std::array<char, 16> hex;
  // to_chars in base 16 writes lowercase digits without leading zeros; the next line pads to 16. A
  // hash of 0xff becomes "00000000000000ff".
  const auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), hash, 16);
  out.append(16 - static_cast<std::size_t>(end - hex.data()), '0');
  out.append(hex.data(), end);
  return out;
}

std::string to_json(const AiInsightProvenance& provenance) {
  JsonWriter w;
  write_provenance(w, provenance);
  return w.take();
}

std::string to_json(const AiInsight& insight) {
  // Key order follows kInsightFields, so the array form and the object form list fields alike.
  JsonWriter w;
  w.begin_object();
  w.key("insight_id").string(insight.insight_id);
  w.key("source_key_hex").string(insight.source_key_hex);
  w.key("source_commit_ts").u64(insight.source_commit_ts);
  w.key("cluster_id").string(insight.cluster_id);
  w.key("summary").string(insight.summary);
  w.key("tags").strings(insight.tags);
  w.key("risk_score").f64(insight.risk_score);
  w.key("troubleshooting_hint").string(insight.troubleshooting_hint);
  w.key("provenance");
  write_provenance(w, insight.provenance);
  w.key("model_id").string(insight.model_id);
  w.key("generated_at_ms").u64(insight.generated_at_ms);
  w.end_object();
  return w.take();
}

std::string to_json(const AiCorrelationRef& ref) {
  JsonWriter w;
  w.begin_object();
  w.key("cluster_id").string(ref.cluster_id);
  w.key("insight_id").string(ref.insight_id);
  w.key("source_key_hex").string(ref.source_key_hex);
  w.key("source_commit_ts").u64(ref.source_commit_ts);
  w.key("risk_score").f64(ref.risk_score);
  w.key("tags").strings(ref.tags);
  w.key("summary").string(ref.summary);
  w.key("generated_at_ms").u64(ref.generated_at_ms);
  w.end_object();
  return w.take();
}

Result<AiInsight> read_ai_insight(std::span<const std::uint8_t> stored) {
  // Repeated keys are kept so JsonRecord can reject a known field given twice.
  const Json doc = NB_TRY(util::parse_json(stored, util::DuplicateKeys::KeepAll));
  const JsonRecord r =
      NB_TRY(JsonRecord::read(doc, "AiInsight", kInsightFields, kInsightFields.size()));
  AiInsight out;
  // insight_id and cluster_id use get, so an absent key reads as empty. The fields read through
  // require fail when absent.
  out.insight_id = NB_TRY(read_string(r.get("insight_id")));
  out.source_key_hex = NB_TRY(util::json_as_string(*NB_TRY(r.require("source_key_hex"))));
  out.source_commit_ts = NB_TRY(util::json_as_u64(*NB_TRY(r.require("source_commit_ts"))));
  out.cluster_id = NB_TRY(read_string(r.get("cluster_id")));
  out.summary = NB_TRY(util::json_as_string(*NB_TRY(r.require("summary"))));
  out.tags = NB_TRY(read_strings(NB_TRY(r.require("tags"))));
  out.risk_score = NB_TRY(read_number(*NB_TRY(r.require("risk_score"))));
  out.troubleshooting_hint =
      NB_TRY(util::json_as_string(*NB_TRY(r.require("troubleshooting_hint"))));
  // An absent provenance leaves the default empty one, while a present but malformed one fails the
  // whole read.
  if (const Json* p = r.get("provenance")) out.provenance = NB_TRY(read_provenance(*p));
  out.model_id = NB_TRY(util::json_as_string(*NB_TRY(r.require("model_id"))));
  out.generated_at_ms = NB_TRY(util::json_as_u64(*NB_TRY(r.require("generated_at_ms"))));
  return out;
}

Result<AiCorrelationRef> read_ai_correlation_ref(std::span<const std::uint8_t> stored) {
  const Json doc = NB_TRY(util::parse_json(stored, util::DuplicateKeys::KeepAll));
  // Every one of the 8 fields is fetched with require, so any absent field fails the read.
  const JsonRecord r = NB_TRY(
      JsonRecord::read(doc, "AiCorrelationRef", kCorrelationFields, kCorrelationFields.size()));
  AiCorrelationRef out;
  out.cluster_id = NB_TRY(util::json_as_string(*NB_TRY(r.require("cluster_id"))));
  out.insight_id = NB_TRY(util::json_as_string(*NB_TRY(r.require("insight_id"))));
  out.source_key_hex = NB_TRY(util::json_as_string(*NB_TRY(r.require("source_key_hex"))));
  out.source_commit_ts = NB_TRY(util::json_as_u64(*NB_TRY(r.require("source_commit_ts"))));
  out.risk_score = NB_TRY(read_number(*NB_TRY(r.require("risk_score"))));
  out.tags = NB_TRY(read_strings(NB_TRY(r.require("tags"))));
  out.summary = NB_TRY(util::json_as_string(*NB_TRY(r.require("summary"))));
  out.generated_at_ms = NB_TRY(util::json_as_u64(*NB_TRY(r.require("generated_at_ms"))));
  return out;
}

}  // namespace nimbrook::ai
