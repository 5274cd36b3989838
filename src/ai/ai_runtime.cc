#include "ai/ai_runtime.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "ai/insight_batch.h"
#include "util/log.h"
#include "util/thread.h"

namespace nimbrook::ai {
namespace {

using engine::ChangeEvent;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kWindowFloorMs = 1;
constexpr std::uint64_t kBatchFloor = 1;

std::string write_back_failure_message(std::size_t shard, std::uint64_t records,
                                       const std::string& why) {
  return "AI runtime: write-back of " + std::to_string(records) + " records to shard " +
         std::to_string(shard) + " failed: " + why;
}

// Everything the thread body works with besides its two receivers.
struct RuntimeContext {
  std::vector<util::Sender<engine::ShardCommand>> shards;
  std::shared_ptr<const Hasher> hasher;
  SharedAiRuntimeStats& stats;
  const WallClockMs& wall_clock_ms;
};

// Why a shard's reply does not acknowledge its whole list, or nothing when it does.
std::optional<std::string> unacknowledged(
    const std::expected<Result<std::vector<std::uint64_t>>, NimbrookError>& reply,
    std::size_t records) {
  if (!reply) return reply.error().to_string();
  if (!*reply) return reply->error().to_string();
  if ((*reply)->size() != records) {
    return "the shard acknowledged " + std::to_string((*reply)->size()) + " of them";
  }
  return std::nullopt;
}

// One write batch per shard with records, in shard order, each waited for.
void write_back(std::vector<ShardWriteBack>& lists, RuntimeContext& ctx) {
  for (std::size_t shard = 0; shard < lists.size(); ++shard) {
    ShardWriteBack& list = lists[shard];
    if (list.items.empty()) continue;
    const std::uint64_t records = list.items.size();
    auto [reply_tx, reply_rx] = util::one_slot_channel<Result<std::vector<std::uint64_t>>>();
    Status sent =
        ctx.shards[shard].send(engine::PutBatchCommand{std::move(list.items), std::move(reply_tx)});
    std::optional<std::string> failure;
    if (!sent) {
      failure = sent.error().to_string();
    } else {
      // The reply sender travels with the command: a shard that ends
      // without answering drops it, and this wait ends as closed.
      failure = unacknowledged(reply_rx.recv(), records);
    }
    if (failure) {
      util::log(util::LogLevel::Error, write_back_failure_message(shard, records, *failure));
      ctx.stats.add(&AiRuntimeStats::failures, records);
    } else {
      ctx.stats.add(&AiRuntimeStats::insights_written, list.insights);
    }
  }
}

void process_batch(const std::vector<ChangeEvent>& batch, RuntimeContext& ctx) {
  InsightBatch records(ctx.shards.size(), *ctx.hasher);
  for (const ChangeEvent& event : batch) {
    ctx.stats.add(&AiRuntimeStats::events_seen, 1);
    switch (records.add(event, ctx.wall_clock_ms())) {
      case EventOutcome::SkippedInternal: ctx.stats.add(&AiRuntimeStats::skipped_internal, 1); break;
      case EventOutcome::SkippedEmpty: ctx.stats.add(&AiRuntimeStats::skipped_empty, 1); break;
      case EventOutcome::Analysed: break;
    }
  }
  write_back(records.shards(), ctx);
}

// After the shutdown: every change still queued, in batches of `cap`. Only
// the shards send events, and none is announced once the facade closes, so
// the queue runs dry.
void drain_queued(util::Receiver<ChangeEvent>& events, std::uint64_t cap, RuntimeContext& ctx) {
  for (;;) {
    std::vector<ChangeEvent> batch;
    while (batch.size() < cap) {
      auto event = events.try_recv();
      if (!event) break;
      batch.push_back(std::move(*event));
    }
    if (batch.empty()) return;
    process_batch(batch, ctx);
  }
}

}  // namespace

AiRuntimeStats SharedAiRuntimeStats::snapshot() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void SharedAiRuntimeStats::add(std::uint64_t AiRuntimeStats::*counter, std::uint64_t n) {
  std::lock_guard lock(mu_);
  stats_.*counter += n;
}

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
  RuntimeContext ctx{std::move(shard_senders), std::move(hasher), stats, wall_clock_ms};
  const auto window = std::chrono::milliseconds(std::max(config.ai_batch_window_ms, kWindowFloorMs));
  const std::uint64_t cap = std::max(config.ai_batch_max_events, kBatchFloor);
  constexpr std::size_t kShutdown = 0;  // index of the shutdown receiver in each select

  for (bool stopping = false; !stopping;) {
    if (util::select(shutdown, events) == kShutdown) break;  // a message, or its sender gone
    auto first = events.try_recv();
    if (!first) return;  // every shard has dropped its subscriber: nothing can arrive
    std::vector<ChangeEvent> batch;
    batch.push_back(std::move(*first));
    const Clock::time_point deadline = Clock::now() + window;
    while (batch.size() < cap && Clock::now() < deadline) {
      const std::optional<std::size_t> ready = util::select_until(deadline, shutdown, events);
      if (!ready) break;
      if (*ready == kShutdown) {
        stopping = true;
        break;
      }
      auto event = events.try_recv();
      if (!event) {
        stopping = true;  // closed: the shards are gone
        break;
      }
      batch.push_back(std::move(*event));
    }
    process_batch(batch, ctx);
  }
  drain_queued(events, cap, ctx);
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
  };
  auto owned = std::make_shared<Owned>(
      Owned{std::move(inputs), std::move(shutdown_rx), handle->stats_, std::move(clock)});
  handle->thread_ = NB_TRY(util::spawn_named("nimbrook-ai-runtime", [owned]() {
    Owned& o = *owned;
    run_ai_runtime(std::move(o.inputs.events), std::move(o.shutdown),
                   std::move(o.inputs.shard_senders), std::move(o.inputs.hasher),
                   std::move(o.inputs.config), *o.stats, o.clock);
  }));
  return handle;
}

void AiRuntimeHandle::stop() {
  ignore_error(shutdown_.send(AiRuntimeShutdown{}), "a runtime that has ended needs no shutdown");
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
