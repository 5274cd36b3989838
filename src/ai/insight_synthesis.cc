/*
 * Derives a keyword-based synthesis from a change value. analysed_text flattens a JSON value into
 * key=value tokens in key order, or decodes non-JSON bytes lossily. synthesize lower-cases that
 * text and matches it against fixed tables to get tags and signals. It then scores risk from
 * length, tags and keyword pairs, picks a hint, and fills any blank part with a default.
 */
#include "ai/insight_synthesis.h"

#include <algorithm>
#include <array>

#include "util/json_writer.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace nimbrook::ai {
namespace {

using util::Json;

struct TagGroup {
  std::array<std::string_view, 3> keywords;  // an unused slot is empty
  std::string_view tag;
};

// Applied in this order; each adds its tag once.
constexpr std::array<TagGroup, 5> kTagGroups = {{
    {{"error", "failed", "exception"}, "operational-error"},
    {{"refund", "chargeback", "dispute"}, "payments-risk"},
    {{"latency", "timeout", "slow"}, "performance"},
    {{"cpu", "memory", "disk"}, "capacity-signal"},
    {{"login", "password", "token"}, "security"},
}};

// Added only when no tag group matched; signal rows may still add their tags beside it.
constexpr std::string_view kNoGroupTag = "general-observation";

struct SignalRow {
  std::array<std::string_view, 3> keywords;  // an unused slot is empty
  std::string_view tag;
  std::string_view signal;
};

// Checked after the tag groups; each adds its tag and its signal once.
constexpr std::array<SignalRow, 3> kSignalRows = {{
    {{"deploy", "release", ""}, "release-signal", "release keyword"},
    {{"connection", "reset", "upstream"}, "connectivity", "connectivity keyword"},
    {{"queue", "backlog", "throttle"}, "backpressure", "backpressure keyword"},
}};

struct HintRule {
  std::string_view tag;  // empty: the rule is decided by the risk instead
  std::string_view hint;
  std::string_view basis;
};

constexpr std::string_view kDefaultBasis = "default hint policy";

// The first rule whose tag the insight carries wins.
constexpr std::array<HintRule, 5> kTagHints = {{
    {"connectivity",
     "Inspect upstream connectivity, retry bursts, and shard health before escalating.",
     "connectivity tag present"},
    {"release-signal",
     "Compare pre/post-release timelines and isolate key regressions via AS OF snapshots.",
     "release-signal tag present"},
    {"security",
     "Correlate with auth/token events and inspect temporal history via AS OF snapshots.",
     kDefaultBasis},
    {"performance", "Run .stats and benchmark mode, then inspect compaction and bloom miss rates.",
     kDefaultBasis},
    {"payments-risk", "Use VALID AT and change-feed replay to audit transaction state transitions.",
     kDefaultBasis},
}};
// Used when no tag rule applies and the risk is at least kHintRiskBound.
constexpr std::string_view kHighRiskHint =
    "Inspect recent writes for this key and compare with AS OF timeline deltas.";
constexpr std::string_view kLowRiskHint = "No urgent action; monitor trend and aggregate related keys.";

// What normalisation puts in place of empty parts.
constexpr std::string_view kEmptySummary = "no summary";
constexpr std::string_view kFallbackHint = "Inspect event history and recent writes for this key.";
constexpr std::string_view kFallbackBasis = "fallback hint policy";
constexpr std::string_view kSummaryEllipsis = "...";

bool contains(std::string_view text, std::string_view keyword) {
  return text.find(keyword) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::span<const std::string_view> keywords) {
  return std::any_of(keywords.begin(), keywords.end(), [&](std::string_view k) {
    // Empty slots are skipped because every text contains the empty string; without this test a
    // padded group would match anything.
    return !k.empty() && contains(text, k);
  });
}

bool has_tag(const std::vector<std::string>& tags, std::string_view tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Only A–Z change; every byte of a multi-byte UTF-8 character is 0x80 or above and passes through
// unchanged, so the length and encoding are kept.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `text` itself when it fits the limit; otherwise its longest prefix of
// whole characters within the limit, followed by "...".
std::string summarise(std::string_view text) {
  // The limit counts bytes, and the ellipsis goes beyond it, so a cut summary can be up to
  // kSummaryLimitBytes + 3 bytes.
  if (text.size() <= kSummaryLimitBytes) return std::string(text);
  std::string out(text.substr(0, util::utf8_whole_prefix_len(text, kSummaryLimitBytes)));
  out += kSummaryEllipsis;
  return out;
}

double clamp_risk(double r) { return std::clamp(r, 0.0, 1.0); }

// Accumulates in exactly this order: the sums are part of the stored
// records, and double addition is not associative (0.15 + 0.3 is
// 0.44999999999999996).
double score_risk(std::string_view text, std::string_view lower,
                  const std::vector<std::string>& tags, std::vector<std::string>& factors) {
  factors.emplace_back("base-risk");
  double r = 0.15;
  if (text.size() >= kLongTextBytes) {
    factors.emplace_back("long-payload");
    // A long payload replaces the base 0.15 rather than adding to it.
    r = 0.25;
  }
  const auto add_for_tag = [&](std::string_view tag, std::string_view factor, double weight) {
    if (!has_tag(tags, tag)) return;
    factors.emplace_back(factor);
    r += weight;
  };
  add_for_tag("operational-error", "operational-error tag", 0.25);
  add_for_tag("payments-risk", "payments-risk tag", 0.25);
  add_for_tag("security", "security tag", 0.30);
  // Clamping here and again at the end caps each stage: long text with all three tags gives
  // 0.25+0.25+0.25+0.30 = 1.05, clamped to 1.0; an outage keyword then gives 1.15, clamped again
  // to 1.0.
  r = clamp_risk(r);
  if (contains(lower, "degraded") || contains(lower, "outage")) {
    factors.emplace_back("degraded/outage keyword");
    r += 0.15;
  }
  // Both words are needed. For short text "retry failed" the trace is 0.15, plus 0.25 for the
  // operational-error tag that "failed" also set, plus 0.10 here: about 0.5.
  if (contains(lower, "retry") && contains(lower, "failed")) {
    factors.emplace_back("retry+failed pair");
    r += 0.10;
  }
  return clamp_risk(r);
}

void choose_hint(ModelSynthesis& s) {
  // The table order sets the priority: an insight tagged both security and connectivity gets the
  // connectivity hint and basis.
  for (const HintRule& rule : kTagHints) {
    if (has_tag(s.tags, rule.tag)) {
      s.troubleshooting_hint = rule.hint;
      s.provenance.hint_basis = rule.basis;
      return;
    }
  }
  // With no tag rule matched, only the risk score picks the hint, and the basis is the default
  // policy either way.
  s.troubleshooting_hint = s.risk_score >= kHintRiskBound ? kHighRiskHint : kLowRiskHint;
  s.provenance.hint_basis = kDefaultBasis;
}

bool blank(std::string_view text) { return util::trim_white_space(text).empty(); }

// Most of these cases are already filled by synthesize; in practice this catches a whitespace-only
// summary, which becomes "no summary".
void normalise(ModelSynthesis& s) {
  if (blank(s.summary)) s.summary = kEmptySummary;
  if (s.tags.empty()) s.tags.emplace_back(kNoGroupTag);
  s.risk_score = clamp_risk(s.risk_score);
  if (blank(s.troubleshooting_hint)) s.troubleshooting_hint = kFallbackHint;
  if (blank(s.provenance.hint_basis)) s.provenance.hint_basis = kFallbackBasis;
}

}  // namespace

void flatten_json(std::string_view prefix, const Json& value, std::vector<std::string>& tokens) {
  switch (value.type()) {
    // Nulls give no token, so {"a":null} yields nothing and analysed_text falls back to the raw
    // bytes.
    case Json::value_t::null:
    case Json::value_t::discarded:
      return;
    case Json::value_t::string:
      tokens.push_back(std::string(prefix) + value.get_ref<const std::string&>());
      return;
    // Array elements keep the parent's prefix with no index, so {"k":["x","y"]} gives k=x and k=y.
    case Json::value_t::array:
      for (const Json& element : value) flatten_json(prefix, element, tokens);
      return;
    case Json::value_t::object: {
      std::vector<std::pair<std::string_view, const Json*>> members;
      members.reserve(value.size());
      // Sorting by key makes the token order independent of member order in the document. Nested
      // keys accumulate, so {"a":{"b":"c"}} gives a=b=c.
      for (const auto& [key, member] : value.items()) members.emplace_back(key, &member);
      // std::string_view compares bytes as unsigned char: byte order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, member] : members) {
        std::string nested(prefix);
        nested.append(key);
        nested.push_back('=');
        flatten_json(nested, *member, tokens);
      }
      return;
    }
    default:  // booleans and numbers, as the writer prints them
      tokens.push_back(std::string(prefix) +
                       util::write_json(value, util::JsonLayout::Compact, util::KeyOrder::Sorted));
      return;
  }
}

std::string analysed_text(std::span<const std::uint8_t> value) {
  // Repeated keys keep the last value, as any generic reading of a document.
  if (Result<Json> doc = util::parse_json(value, util::DuplicateKeys::KeepLast)) {
    std::vector<std::string> tokens;
    flatten_json("", *doc, tokens);
    if (!tokens.empty()) {
      std::string text;
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) text.push_back(' ');
        text += tokens[i];
      }
      return text;
    }
  }
  return util::decode_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

ModelSynthesis synthesize(std::string_view text) {
  const std::string lower = ascii_lower(text);
  ModelSynthesis s;
  for (const TagGroup& group : kTagGroups) {
    if (contains_any(lower, group.keywords)) s.tags.emplace_back(group.tag);
  }
  // This test runs before the signal rows, so text with only "deploy" carries both
  // general-observation and release-signal.
  if (s.tags.empty()) s.tags.emplace_back(kNoGroupTag);
  s.summary = summarise(text);
  for (const SignalRow& row : kSignalRows) {
    if (!contains_any(lower, row.keywords)) continue;
    s.tags.emplace_back(row.tag);
    s.provenance.matched_signals.emplace_back(row.signal);
  }
  // Tags are sorted and deduplicated before scoring and hint choice, which only test membership,
  // so the stored order is alphabetical.
  std::sort(s.tags.begin(), s.tags.end());
  s.tags.erase(std::unique(s.tags.begin(), s.tags.end()), s.tags.end());
  // Scoring has to come before choose_hint, whose fallback compares the score with kHintRiskBound.
  s.risk_score = score_risk(text, lower, s.tags, s.provenance.risk_factors);
  choose_hint(s);
  normalise(s);
  return s;
}

}  // namespace nimbrook::ai
