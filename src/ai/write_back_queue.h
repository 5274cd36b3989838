// The runtime's write batches that are sent but not yet answered. Each
// batch of changes sends at most one write batch per shard; the replies are
// settled later, so that the shards write while the runtime already gathers
// and analyses the next batch (a shard handles its commands in order, so
// nothing is reordered). At most `max_in_flight` write batches wait at once.
//
// Settling a reply counts it: the insights of an acknowledged write batch
// in `insights_written`; every record of one that is refused, answered with
// a different count, or never answered (the shard is gone) in `failures`,
// with an error line in the log. Owned by the runtime thread; not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ai/ai_runtime_stats.h"
#include "ai/insight_batch.h"
#include "engine/shard_command.h"
#include "util/channel.h"

namespace nimbrook::ai {

class WriteBackQueue {
 public:
  // `shards` and `stats` must outlive the queue.
  WriteBackQueue(std::vector<util::Sender<engine::ShardCommand>>& shards,
                 SharedAiRuntimeStats& stats, std::size_t max_in_flight);

  // Sends each non-empty list to its shard, in shard order; a send that
  // fails is settled at once. Then waits for the oldest replies while more
  // than `max_in_flight` are outstanding.
  void send(std::vector<ShardWriteBack>& lists);
  // Settles the replies that have arrived, oldest first, without waiting.
  void settle_arrived();
  // Waits for every outstanding reply. The shards must still run (a shard
  // that ends drops its reply, which settles as a failure).
  void settle_all();

  bool empty() const { return in_flight_.empty(); }

 private:
  struct InFlight {
    std::size_t shard;
    std::uint64_t records;
    std::uint64_t insights;
    util::Receiver<Result<std::vector<std::uint64_t>>> reply;
  };
  void settle(const InFlight& sent,
              const std::expected<Result<std::vector<std::uint64_t>>, NimbrookError>& reply);
  void settle_oldest();
  void failed(std::size_t shard, std::uint64_t records, const std::string& why);

  std::vector<util::Sender<engine::ShardCommand>>& shards_;
  SharedAiRuntimeStats& stats_;
  const std::size_t max_in_flight_;
  std::deque<InFlight> in_flight_;
};

}  // namespace nimbrook::ai
