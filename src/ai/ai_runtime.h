// The background insight runtime: one thread ("nimbrook-ai-runtime") that
// takes every change the shards announce, gathers them in batches (closed
// after `ai_batch_window_ms` from the first event or at
// `ai_batch_max_events` events, whichever comes first; floors 1 ms and 1
// event), analyses each with the keyword rules of insight_synthesis.h and
// writes the records back with one write batch per shard. Replies are
// settled while the next batches are analysed (write_back_queue.h), and all
// of them before the runtime waits idle or ends. Write batches announce
// nothing, so the runtime never sees its own records.
//
// Stopping: `AiRuntimeHandle::stop` (also its destructor) sends the shutdown
// message and joins the thread. The batch being gathered is written back,
// and so is every change still queued on the event channel, so no insight of
// a put acknowledged before the stop is lost; the shards must still run (the
// facade stops the runtime before them). A closed event channel (every shard
// gone) ends the thread too.
//
// Failures reach no caller: a write-back that a shard does not acknowledge
// is logged at error level and counted (`failures`, one per record of that
// shard's list), those records are dropped, and the runtime goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ai/ai_runtime_stats.h"
#include "config.h"
#include "engine/ai_runtime_control.h"
#include "engine/shard_command.h"
#include "error.h"
#include "hasher.h"
#include "util/channel.h"

namespace nimbrook::ai {

// Wall-clock milliseconds since the Unix epoch (0 before the epoch): the
// `generated_at_ms` of every record, and the minute of its cluster id.
using WallClockMs = std::function<std::uint64_t()>;
std::uint64_t system_wall_clock_ms();

struct AiRuntimeOptions {
  // Where the counters go; spawn makes fresh ones when this is null.
  std::shared_ptr<SharedAiRuntimeStats> stats;
  // The record clock; the system clock when empty.
  WallClockMs wall_clock_ms;
};

// The shutdown channel's message.
struct AiRuntimeShutdown {};

class AiRuntimeHandle final : public engine::AiRuntimeControl {
 public:
  // Starts the runtime thread over `inputs`; an Io error when the thread
  // cannot start.
  [[nodiscard]] static Result<std::unique_ptr<AiRuntimeHandle>> spawn(engine::AiRuntimeInputs inputs,
                                                                      AiRuntimeOptions options = {});
  ~AiRuntimeHandle() override { stop(); }
  AiRuntimeHandle(const AiRuntimeHandle&) = delete;
  AiRuntimeHandle& operator=(const AiRuntimeHandle&) = delete;

  // Sends the shutdown message (a failed send is ignored) and joins the
  // thread once. Not to be called concurrently with itself.
  void stop() override;

  const std::shared_ptr<SharedAiRuntimeStats>& stats() const { return stats_; }

 private:
  AiRuntimeHandle() = default;

  util::Sender<AiRuntimeShutdown> shutdown_;
  std::shared_ptr<SharedAiRuntimeStats> stats_;
  std::thread thread_;
};

// The starter `engine::Database::open` calls when `ai_runtime_enabled` is
// set: spawns an AiRuntimeHandle with `options` (their stats, when given,
// are the ones the runtime updates).
engine::AiRuntimeStarter ai_runtime_starter(AiRuntimeOptions options = {});

// The thread body; returns when stopped. With no shard senders it returns
// at once.
void run_ai_runtime(util::Receiver<engine::ChangeEvent> events,
                    util::Receiver<AiRuntimeShutdown> shutdown,
                    std::vector<util::Sender<engine::ShardCommand>> shard_senders,
                    std::shared_ptr<const Hasher> hasher, Config config, SharedAiRuntimeStats& stats,
                    const WallClockMs& wall_clock_ms);

}  // namespace nimbrook::ai
