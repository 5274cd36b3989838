/*
 * Implements the write-back queue. send hands each shard's batch to its command channel with a
 * one-slot reply channel and appends the receiving end to a deque in send order. settle_arrived
 * pops from the front while replies are ready, and settle_oldest and settle_all pop with a
 * blocking receive. settle turns each outcome into an insights_written count or a logged failure
 * of all the batch's records.
 */
#include "ai/write_back_queue.h"

#include <utility>

#include "util/log.h"

namespace nimbrook::ai {
namespace {

std::string failure_message(std::size_t shard, std::uint64_t records, const std::string& why) {
  return "AI runtime: write-back of " + std::to_string(records) + " records to shard " +
         std::to_string(shard) + " failed: " + why;
}

}  // namespace

WriteBackQueue::WriteBackQueue(std::vector<util::Sender<engine::ShardCommand>>& shards,
                               SharedAiRuntimeStats& stats, std::size_t max_in_flight)
    : shards_(shards), stats_(stats), max_in_flight_(max_in_flight) {}

void WriteBackQueue::send(std::vector<ShardWriteBack>& lists) {
  for (std::size_t shard = 0; shard < lists.size(); ++shard) {
    ShardWriteBack& list = lists[shard];
    if (list.items.empty()) continue;
    // Counted before the move below empties `list.items`; this count is what the shard's
    // acknowledgement is later checked against.
    const std::uint64_t records = list.items.size();
    auto [reply_tx, reply_rx] = util::one_slot_channel<Result<std::vector<std::uint64_t>>>();
    // The reply sender travels with the command: a shard that ends without
    // answering drops it, and the reply settles as closed.
    Status sent =
        shards_[shard].send(engine::PutBatchCommand{std::move(list.items), std::move(reply_tx)});
    if (!sent) {
      failed(shard, records, sent.error().to_string());
      continue;
    }
    // Queued in send order. With max_in_flight 2 and four entries after the loop, the two oldest
    // are then waited for, which leaves two.
    in_flight_.push_back({shard, records, list.insights, std::move(reply_rx)});
  }
  while (in_flight_.size() > max_in_flight_) settle_oldest();
}

void WriteBackQueue::settle_arrived() {
  while (!in_flight_.empty()) {
    auto reply = in_flight_.front().reply.try_recv();
    // Stops at the first reply not yet there even when later ones have arrived, so replies settle
    // strictly oldest first. Any other receive error means the shard dropped the sender.
    if (!reply && reply.error() == util::RecvError::Empty) return;
    InFlight sent = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (reply) {
      settle(sent, std::move(*reply));
    } else {
      settle(sent, fail(NimbrookError::channel_closed()));
    }
  }
}

void WriteBackQueue::settle_all() {
  while (!in_flight_.empty()) settle_oldest();
}

void WriteBackQueue::settle_oldest() {
  InFlight sent = std::move(in_flight_.front());
  in_flight_.pop_front();
  settle(sent, sent.reply.recv());
}

void WriteBackQueue::settle(
    const InFlight& sent,
    const std::expected<Result<std::vector<std::uint64_t>>, NimbrookError>& reply) {
  if (!reply) return failed(sent.shard, sent.records, reply.error().to_string());
  if (!*reply) return failed(sent.shard, sent.records, reply->error().to_string());
  // A reply with a different count, such as 3 stamps for 5 records, fails all 5 records and not
  // only the missing 2.
  if ((*reply)->size() != sent.records) {
    return failed(sent.shard, sent.records,
                  "the shard acknowledged " + std::to_string((*reply)->size()) + " of them");
  }
  stats_.add(&AiRuntimeStats::insights_written, sent.insights);
}

void WriteBackQueue::failed(std::size_t shard, std::uint64_t records, const std::string& why) {
  util::log(util::LogLevel::Error, failure_message(shard, records, why));
  stats_.add(&AiRuntimeStats::failures, records);
}

}  // namespace nimbrook::ai
