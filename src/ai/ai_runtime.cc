#include "ai/ai_runtime.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "ai/insight_batch.h"
#include "ai/write_back_queue.h"
#include "util/log.h"
#include "util/thread.h"

namespace nimbrook::ai {
namespace {

using engine::ChangeEvent;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kWindowFloorMs = 1;
constexpr std::uint64_t kBatchFloor = 1;

// Write batches sent but not yet answered, at most; enough to keep every
// shard busy while the runtime analyses the next batches.
constexpr std::size_t kMaxWriteBatchesInFlight = 64;

// Everything the thread body works with besides its two receivers.
struct RuntimeContext {
  std::shared_ptr<const Hasher> hasher;
  std::size_t shard_count;
  SharedAiRuntimeStats& stats;
  const WallClockMs& wall_clock_ms;
  WriteBackQueue& write_backs;
};

void process_batch(const std::vector<ChangeEvent>& batch, RuntimeContext& ctx) {
  InsightBatch records(ctx.shard_count, *ctx.hasher);
  for (const ChangeEvent& event : batch) {
    ctx.stats.add(&AiRuntimeStats::events_seen, 1);
    switch (records.add(event, ctx.wall_clock_ms())) {
      case EventOutcome::SkippedInternal: ctx.stats.add(&AiRuntimeStats::skipped_internal, 1); break;
      case EventOutcome::SkippedEmpty: ctx.stats.add(&AiRuntimeStats::skipped_empty, 1); break;
      case EventOutcome::Analysed: break;
    }
  }
  ctx.write_backs.send(records.shards());
  ctx.write_backs.settle_arrived();
}

// The main loop; returns with write batches possibly still outstanding.
// Queued changes are served before a shutdown message, so a stop ends the
// loop only once every change announced before it has been gathered.
void gather_and_analyse(util::Receiver<ChangeEvent>& events,
                        util::Receiver<AiRuntimeShutdown>& shutdown, const Config& config,
                        RuntimeContext& ctx) {
  const auto window = std::chrono::milliseconds(std::max(config.ai_batch_window_ms, kWindowFloorMs));
  const std::uint64_t cap = std::max(config.ai_batch_max_events, kBatchFloor);
  constexpr std::size_t kEvents = 0;  // index of the event receiver in each select

  for (bool stopping = false; !stopping;) {
    std::size_t taken = 0;
    try {
      // Nothing to do but wait: settle what is outstanding first, so that the
      // counters are current whenever the runtime is idle.
      if (!ctx.write_backs.empty() && !util::select_until(Clock::now(), events, shutdown)) {
        ctx.write_backs.settle_all();
      }
      if (util::select(events, shutdown) != kEvents) return;  // a message, or its sender gone
      auto first = events.try_recv();
      if (!first) return;  // every shard has dropped its subscriber: nothing can arrive
      std::vector<ChangeEvent> batch;
      taken = 1;
      batch.push_back(std::move(*first));
      const Clock::time_point deadline = Clock::now() + window;
      while (batch.size() < cap && Clock::now() < deadline) {
        const std::optional<std::size_t> ready = util::select_until(deadline, events, shutdown);
        if (!ready) break;
        std::expected<ChangeEvent, util::RecvError> event =
            std::unexpected(util::RecvError::Closed);
        if (*ready == kEvents) event = events.try_recv();
        if (!event) {
          stopping = true;  // a shutdown message, or the shards are gone
          break;
        }
        ++taken;
        batch.push_back(std::move(*event));
      }
      process_batch(batch, ctx);
    } catch (const std::bad_alloc&) {
      // The runtime goes on with the next changes; these lose their insights.
      util::log_safely(
          util::LogLevel::Error,
          [&] {
            return "AI runtime: out of memory; the insights of " + std::to_string(taken) +
                   " changes are lost";
          },
          "AI runtime: out of memory; the insights of some changes are lost");
    }
  }
}

// The thread body around a queue of write-backs made by the caller.
void serve(util::Receiver<ChangeEvent>& events, util::Receiver<AiRuntimeShutdown>& shutdown,
           std::size_t shard_count, std::shared_ptr<const Hasher> hasher, const Config& config,
           SharedAiRuntimeStats& stats, const WallClockMs& wall_clock_ms,
           WriteBackQueue& write_backs) {
  RuntimeContext ctx{std::move(hasher), shard_count, stats, wall_clock_ms, write_backs};
  gather_and_analyse(events, shutdown, config, ctx);
  write_backs.settle_all();
}

}  // namespace

std::uint64_t system_wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void run_ai_runtime(util::Receiver<ChangeEvent> events, util::Receiver<AiRuntimeShutdown> shutdown,
                    std::vector<util::Sender<engine::ShardCommand>> shard_senders,
                    std::shared_ptr<const Hasher> hasher, Config config, SharedAiRuntimeStats& stats,
                    const WallClockMs& wall_clock_ms) {
  if (shard_senders.empty()) return;
  WriteBackQueue write_backs(shard_senders, stats, kMaxWriteBatchesInFlight);
  serve(events, shutdown, shard_senders.size(), std::move(hasher), config, stats, wall_clock_ms,
        write_backs);
}

Result<std::unique_ptr<AiRuntimeHandle>> AiRuntimeHandle::spawn(engine::AiRuntimeInputs inputs,
                                                                AiRuntimeOptions options) {
  std::unique_ptr<AiRuntimeHandle> handle(new AiRuntimeHandle());
  handle->stats_ = options.stats ? std::move(options.stats) : std::make_shared<SharedAiRuntimeStats>();
  WallClockMs clock = options.wall_clock_ms ? std::move(options.wall_clock_ms) : system_wall_clock_ms;
  auto [shutdown_tx, shutdown_rx] = util::unbounded_channel<AiRuntimeShutdown>();
  handle->shutdown_ = std::move(shutdown_tx);
  // The body owns its inputs; std::function needs a copyable callable, so
  // the move-only receivers travel in a shared holder.
  struct Owned {
    engine::AiRuntimeInputs inputs;
    util::Receiver<AiRuntimeShutdown> shutdown;
    std::shared_ptr<SharedAiRuntimeStats> stats;
    WallClockMs clock;
    // Borrows the senders and the stats above; declared last, it goes first.
    std::optional<WriteBackQueue> write_backs;
  };
  auto owned = std::make_shared<Owned>(
      Owned{std::move(inputs), std::move(shutdown_rx), handle->stats_, std::move(clock), {}});
  // What the thread needs from its start is allocated here, so that memory
  // running short fails the start (and the open) rather than ending the
  // thread of a database that opened.
  owned->write_backs.emplace(owned->inputs.shard_senders, *owned->stats, kMaxWriteBatchesInFlight);
  handle->thread_ = NB_TRY(util::spawn_named("nimbrook-ai-runtime", [owned]() {
    Owned& o = *owned;
    if (o.inputs.shard_senders.empty()) return;
    serve(o.inputs.events, o.shutdown, o.inputs.shard_senders.size(), std::move(o.inputs.hasher),
          o.inputs.config, *o.stats, o.clock, *o.write_backs);
  }));
  return handle;
}

void AiRuntimeHandle::stop() {
  try {
    ignore_error(shutdown_.send(AiRuntimeShutdown{}), "a runtime that has ended needs no shutdown");
  } catch (const std::bad_alloc&) {
    // Dropping the sender below stops the runtime as well.
  }
  { auto dropped = std::move(shutdown_); }
  if (thread_.joinable()) thread_.join();
}

engine::AiRuntimeStarter ai_runtime_starter(AiRuntimeOptions options) {
  return [options = std::move(options)](engine::AiRuntimeInputs inputs)
             -> Result<std::unique_ptr<engine::AiRuntimeControl>> {
    std::unique_ptr<AiRuntimeHandle> handle = NB_TRY(AiRuntimeHandle::spawn(std::move(inputs), options));
    return std::unique_ptr<engine::AiRuntimeControl>(std::move(handle));
  };
}

}  // namespace nimbrook::ai
