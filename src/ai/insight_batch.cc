/*
 * Turns each change event into an insight record and a correlation record and appends both to
 * per-shard write lists. Each record's shard comes from hashing its own storage key. add decides
 * whether to skip the event before doing any analysis.
 */
#include "ai/insight_batch.h"

#include <utility>

namespace nimbrook::ai {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runtime records carry opt_b 1, as SQL writes do.
constexpr std::uint64_t kRecordOptB = 1;

}  // namespace

AiInsight build_insight(const engine::ChangeEvent& event, ModelSynthesis synthesis,
                        std::uint64_t generated_at_ms, const Hasher& hasher) {
  AiInsight insight;
  insight.insight_id = insight_id(event.key, event.commit_ts);
  insight.source_key_hex = hex_encode(event.key);
  insight.source_commit_ts = event.commit_ts;
  insight.cluster_id = cluster_id(generated_at_ms, synthesis.risk_score, synthesis.tags, hasher);
  insight.summary = std::move(synthesis.summary);
  // The tags are moved only after cluster_id has read them two lines up; moving them earlier would
  // hash an empty list.
  insight.tags = std::move(synthesis.tags);
  insight.risk_score = synthesis.risk_score;
  insight.troubleshooting_hint = std::move(synthesis.troubleshooting_hint);
  insight.provenance = std::move(synthesis.provenance);
  insight.model_id = kRuntimeModelId;
  insight.generated_at_ms = generated_at_ms;
  return insight;
}

InsightBatch::InsightBatch(std::size_t shard_count, const Hasher& hasher)
    : hasher_(hasher), shards_(shard_count) {}

EventOutcome InsightBatch::add(const engine::ChangeEvent& event, std::uint64_t generated_at_ms) {
  // The AI-key test comes first, so an empty value under an AI key counts as SkippedInternal.
  if (is_ai_key(event.key)) return EventOutcome::SkippedInternal;
  if (event.value.empty()) return EventOutcome::SkippedEmpty;
  const AiInsight insight =
      build_insight(event, synthesize(analysed_text(event.value)), generated_at_ms, hasher_);
  // Built from the finished insight, so its cluster id is the insight's own.
  const AiCorrelationRef ref = AiCorrelationRef::of(insight);
  queue(insight_storage_key(event.key, event.commit_ts), to_json(insight), event, true);
  queue(correlation_storage_key(ref.cluster_id, event.commit_ts, event.key), to_json(ref), event,
        false);
  return EventOutcome::Analysed;
}

void InsightBatch::queue(std::string key, std::string json, const engine::ChangeEvent& event,
                         bool insight) {
  // Routing uses the record key, not the source key, so an insight and its correlation reference
  // can land on different shards; the modulo relies on the non-zero shard count.
  ShardWriteBack& shard = shards_[hasher_.hash64(as_bytes(key)) % shards_.size()];
  shard.items.push_back(engine::WriteBatchItem{
      kRecordOptB, engine::Bytes(key.begin(), key.end()), engine::Bytes(json.begin(), json.end()),
      event.valid_from, event.valid_to});
  if (insight) shard.insights += 1;
}

}  // namespace nimbrook::ai
