/*
 * Serves the SQL read-outs of stored AI records: the EXPLAIN AI text report for one key, and the
 * JSON rows of ai_top_risks and ai_cluster_summary. Records are gathered by prefix scans and
 * decoded with the ai readers, and values that fail to decode are dropped. Lists are then stably
 * ordered by descending risk and written as JSON objects whose keys are in byte order. The cluster
 * summary first needs a cluster id taken from its WHERE filter by extract_string_eq, and it fails
 * before any read without one. No function here writes to the database.
 */
#include "sql/exec/ai_readouts.h"

#include <cmath>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "ledger/risk_score.h"
#include "sql/eval/stable_sort.h"
#include "sql/parser/expr_classify.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace nimbrook::sql {
namespace {

using ai::AiCorrelationRef;
using ai::AiInsight;
using util::JsonWriter;

// Insights may be stored under the table row key ("table/" + key) or under the bare key, and
// EXPLAIN AI tries the prefixed form first.
constexpr std::string_view kTablePrefix = "table/";
// Upper bound of the value preview in bytes; the cut is moved back so that no UTF-8 character is
// split.
constexpr std::size_t kPreviewBytes = 200;
constexpr std::uint64_t kDefaultTopRisks = 10;
// Every score in the EXPLAIN AI report is printed with this many decimals.
constexpr int kReportDecimals = 3;
constexpr double kAverageScale = 1000.0;  // the average keeps 3 decimals

constexpr std::string_view kClusterIdRequired =
    "ai_cluster_summary requires WHERE cluster_id = '<id>'";

// Views the text's bytes without copying, so the result is valid only while the storage behind `s`
// lives.
engine::ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view bytes_text(const engine::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An empty list gives an empty string; {"a","b"} with ", " gives "a, b".
std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The first bytes of a value, cut on whole characters, as text.
std::string preview(const engine::Bytes& value) {
  const std::string_view text = bytes_text(value);
  // utf8_whole_prefix_len shortens the cut so that a multi-byte character straddling the limit is
  // dropped whole, and the lossy decode then copes with values that were never UTF-8.
  return util::decode_utf8_lossy(text.substr(0, util::utf8_whole_prefix_len(text, kPreviewBytes)));
}

// Rows of `prefix` that read as records of type T (via `read`), in key order.
template <class T, class Reader>
Result<std::vector<T>> read_records(engine::Database& db, std::string_view prefix, Reader read) {
  // A failed scan returns the facade's error at once; otherwise each row is handed to `read` in
  // scan order.
  const std::vector<engine::PrefixScanRow> rows = NB_TRY(db.scan_prefix(as_bytes(prefix)));
  std::vector<T> out;
  for (const engine::PrefixScanRow& row : rows) {
    // A value the reader refuses is skipped without error, so the result can be shorter than the
    // number of rows scanned.
    if (Result<T> record = read(row.value)) out.push_back(std::move(*record));
  }
  return out;
}

// Highest risk first; equal risks keep their input (key) order.
template <class T>
std::vector<T> by_risk_descending(std::vector<T> records) {
  // stable_sort_order yields a permutation of indices, and the strict '>' keeps ties in input
  // order; risks [0.5, 0.9, 0.5] give the order [1, 0, 2].
  const std::vector<std::size_t> order = stable_sort_order(
      records.size(), [&](std::size_t a, std::size_t b) {
        return records[a].risk_score > records[b].risk_score;
      });
  std::vector<T> sorted;
  sorted.reserve(records.size());
  // Each index appears once in the permutation, so each record is moved out exactly once.
  for (std::size_t i : order) sorted.push_back(std::move(records[i]));
  return sorted;
}

// Rows carry their keys in byte order.
std::string top_risk_row(const AiInsight& insight) {
  // The keys are written in alphabetical order so that the object's keys come out in byte order.
  JsonWriter w;
  w.begin_object();
  w.key("cluster_id").string(insight.cluster_id);
  w.key("insight_id").string(insight.insight_id);
  w.key("model").string(insight.model_id);
  w.key("risk_score").f64(insight.risk_score);
  w.key("source_key").string(insight.source_key_hex);
  w.key("summary").string(insight.summary);
  w.key("tags").strings(insight.tags);
  w.end_object();
  return w.take();
}

// Builds a cluster's summary row: the average and maximum risk, the member count and the union of
// all member tags.
std::string cluster_summary_row(std::string_view cluster_id,
                                const std::vector<AiCorrelationRef>& members) {
  double sum = 0.0;
  // A std::set drops tags repeated across members and keeps them in byte order.
  std::set<std::string> all_tags;
  for (const AiCorrelationRef& m : members) {
    sum += m.risk_score;
    all_tags.insert(m.tags.begin(), m.tags.end());
  }
  const double n = static_cast<double>(members.size());
  // std::round takes halves away from zero.
  const double avg = members.empty() ? 0.0 : std::round(sum / n * kAverageScale) / kAverageScale;
  // The maximum is taken from the front because callers pass the members sorted highest risk first
  // by by_risk_descending.
  const double max = members.empty() ? 0.0 : members.front().risk_score;

  JsonWriter w;
  w.begin_object();
  w.key("all_tags").strings(all_tags);
  w.key("avg_risk_score").f64(avg);
  w.key("cluster_id").string(cluster_id);
  // Only members whose values decoded are counted.
  w.key("event_count").u64(members.size());
  w.key("max_risk_score").f64(max);
  // "summary" tells this row apart from the "event" rows that follow it.
  w.key("type").string("summary");
  w.end_object();
  return w.take();
}

std::string cluster_event_row(const AiCorrelationRef& member) {
  JsonWriter w;
  w.begin_object();
  w.key("insight_id").string(member.insight_id);
  w.key("risk_score").f64(member.risk_score);
  w.key("source_key").string(member.source_key_hex);
  w.key("summary").string(member.summary);
  w.key("tags").strings(member.tags);
  w.key("type").string("event");
  w.end_object();
  return w.take();
}

// The trailing "/" limits the scan to insights of exactly this key, not to those of a longer key
// whose hex begins the same way.
std::string insight_prefix(std::string_view key) {
  return std::string(ai::kInsightKeyPrefix) + ai::hex_encode(key) + "/";
}

// The value part of EXPLAIN AI: the "table/" row first, else the key itself.
Status append_value_part(engine::Database& db, std::string_view key, std::string& report) {
  const std::string table_key = std::string(kTablePrefix) + std::string(key);
  std::optional<engine::Bytes> value = NB_TRY(db.get(as_bytes(table_key)));
  const bool is_row = value.has_value();
  // The bare key is read only when no table row exists; is_row records which one was found,
  // because only a table row gets a preview.
  if (!is_row) value = NB_TRY(db.get(as_bytes(key)));
  if (!value) {
    // A missing value is not an error, and the report goes on to list the insights.
    report += "Key not found in database\n\n";
    return {};
  }
  report += "Current value size: " + std::to_string(value->size()) + " bytes\n";
  report += "Inline risk score: " + ai::format_fixed(ai::quick_risk_score(*value), kReportDecimals) +
            "\n";
  if (is_row) {
    report += "Value preview: " + preview(*value) + "\n\n";
  } else {
    report += "\n";
  }
  return {};
}

}  // namespace

// The matched signals and risk factors lines appear only when their lists are non-empty; the other
// lines are always written, even with empty text.
void format_insight(std::string& report, const AiInsight& insight) {
  const ai::AiInsightProvenance& p = insight.provenance;
  report += "  --- Insight " + insight.insight_id + " ---\n";
  report += "  Risk score: " + ai::format_fixed(insight.risk_score, kReportDecimals) + "\n";
  report += "  Tags: " + join_texts(insight.tags, ", ") + "\n";
  report += "  Summary: " + insight.summary + "\n";
  report += "  Cluster: " + insight.cluster_id + "\n";
  report += "  Troubleshooting: " + insight.troubleshooting_hint + "\n";
  if (!p.matched_signals.empty()) report += "  Matched signals: " + join_texts(p.matched_signals, ", ") + "\n";
  if (!p.risk_factors.empty()) report += "  Risk factors: " + join_texts(p.risk_factors, ", ") + "\n";
  report += "  Model: " + insight.model_id + "\n\n";
}

Result<SqlResult> execute_explain_ai(engine::Database& db, std::string_view key) {
  std::string report = "EXPLAIN AI for key: " + std::string(key) + "\n\n";
  NB_TRY(append_value_part(db, key, report));

  const std::string table_key = std::string(kTablePrefix) + std::string(key);
  // The bare key's insights are scanned only when the "table/" form has none, so the two sets are
  // never mixed in one report.
  std::vector<engine::PrefixScanRow> rows = NB_TRY(db.scan_prefix(as_bytes(insight_prefix(table_key))));
  if (rows.empty()) rows = NB_TRY(db.scan_prefix(as_bytes(insight_prefix(key))));
  if (rows.empty()) {
    report += "No AI insights found for this key.\n";
    // The hex shown is always that of the "table/" form, even though the bare key was also tried.
    report += "Source key (hex): " + ai::hex_encode(table_key) + "\n";
    return SqlResult::Report{std::move(report)};
  }
  // The count includes stored values that do not read as insights.
  report += "AI Insights (" + std::to_string(rows.size()) + "):\n";
  for (const engine::PrefixScanRow& row : rows) {
    // Rows that do not decode as insights are skipped here, although the count line above included
    // them.
    if (Result<AiInsight> insight = ai::read_ai_insight(row.value)) format_insight(report, *insight);
  }
  return SqlResult::Report{std::move(report)};
}

Result<SqlResult> execute_ai_top_risks(engine::Database& db, std::optional<std::uint64_t> limit) {
  std::vector<AiInsight> insights = by_risk_descending(NB_TRY(read_records<AiInsight>(
      db, ai::kInsightKeyPrefix, [](const engine::Bytes& v) { return ai::read_ai_insight(v); })));
  // A limit of 0 keeps nothing, and no limit keeps 10; resize is applied only to shrink the list.
  const std::uint64_t keep = limit.value_or(kDefaultTopRisks);
  if (insights.size() > keep) insights.resize(keep);
  SqlResult::Rows out;
  for (const AiInsight& insight : insights) out.rows.push_back(top_risk_row(insight));
  return out;
}

Result<SqlResult> execute_ai_cluster_summary(engine::Database& db,
                                             const std::optional<Expr>& filter) {
  // Without a filter, or with no cluster_id equality in it, the call fails before reading
  // anything.
  const std::optional<std::string> id = filter ? extract_string_eq(*filter) : std::nullopt;
  if (!id) return fail(NimbrookError::sql_execution(std::string(kClusterIdRequired)));
  // For id "c1" this is kCorrelationKeyPrefix + "/c1/"; the trailing "/" keeps cluster "c10" out
  // of the scan.
  const std::string prefix = std::string(ai::kCorrelationKeyPrefix) + "/" + *id + "/";
  const std::vector<AiCorrelationRef> members =
      by_risk_descending(NB_TRY(read_records<AiCorrelationRef>(
          db, prefix, [](const engine::Bytes& v) { return ai::read_ai_correlation_ref(v); })));
  SqlResult::Rows out;
  // The summary row always comes first, even for an empty cluster, where it shows an event_count
  // of 0 and scores of 0.
  out.rows.push_back(cluster_summary_row(*id, members));
  for (const AiCorrelationRef& member : members) out.rows.push_back(cluster_event_row(member));
  return out;
}

std::optional<std::string> extract_string_eq(const Expr& filter) {
  // The run of ANDs at the top is searched in a loop, conjunct by conjunct
  // from the left: it is the links above the innermost non-AND one.
  const LeftSpine spine(filter);
  std::size_t first = spine.size();
  while (first > 0 && spine.link(first - 1).op == BinOperator::And) --first;
  // When the top node is not an AND, only a direct cluster_id = literal comparison is accepted.
  if (first == spine.size()) return extract_column_eq_literal(&filter, "cluster_id");
  // The innermost AND's left operand is tried first, then each right operand going outward, which
  // visits the conjuncts left to right. For a = 1 AND cluster_id = 'x' AND cluster_id = 'y' the
  // result is 'x'.
  if (auto found = extract_string_eq(*spine.link(first).left)) return found;
  for (std::size_t i = first; i < spine.size(); ++i) {
    if (auto found = extract_string_eq(*spine.link(i).right)) return found;
  }
  return std::nullopt;
}

}  // namespace nimbrook::sql
