// The records of one batch of changes, gathered for the write-back. For
// every analysed change: an `AiInsight` under its insight key and an
// `AiCorrelationRef` under its correlation key, each appended to the list of
// the shard its own key routes to (hash64 of the record key modulo the shard
// count), so that both land where the facade reads them from. The runtime
// then sends each non-empty list as one write batch.
//
// Not thread-safe; one per batch, owned by the runtime thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ai/insight_synthesis.h"
#include "engine/shard_command.h"
#include "hasher.h"
#include "ledger/ai_records.h"

namespace nimbrook::ai {

// The producer name every runtime insight carries.
inline constexpr std::string_view kRuntimeModelId = "core-ai";

// What became of one change event.
enum class EventOutcome {
  Analysed,
  SkippedInternal,  // its key begins "__ai/"
  SkippedEmpty,     // its value is empty
};

// One shard's share of a batch.
struct ShardWriteBack {
  std::vector<engine::WriteBatchItem> items;
  std::uint64_t insights = 0;  // how many of `items` are insight records
};

// The insight of `event` with its synthesis, made at `generated_at_ms`.
AiInsight build_insight(const engine::ChangeEvent& event, ModelSynthesis synthesis,
                        std::uint64_t generated_at_ms, const Hasher& hasher);

class InsightBatch {
 public:
  // REQUIRES: shard_count > 0. `hasher` must outlive the batch.
  InsightBatch(std::size_t shard_count, const Hasher& hasher);

  // Analyses `event` and queues its two records; a change to an AI key or
  // an empty value is skipped and queues nothing.
  EventOutcome add(const engine::ChangeEvent& event, std::uint64_t generated_at_ms);

  // Every shard's list, in shard order (empty lists included).
  std::vector<ShardWriteBack>& shards() { return shards_; }

 private:
  void queue(std::string key, std::string json, const engine::ChangeEvent& event, bool insight);

  const Hasher& hasher_;
  std::vector<ShardWriteBack> shards_;
};

}  // namespace nimbrook::ai
