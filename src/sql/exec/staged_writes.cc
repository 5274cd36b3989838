#include "sql/exec/staged_writes.h"

#include <cassert>
#include <utility>

namespace nimbrook::sql {

bool staged_write_covers(const PendingPut& put, std::optional<std::uint64_t> valid_at) {
  return !valid_at || (put.valid_from <= *valid_at && *valid_at < put.valid_to);
}

void StagedWrites::push_back(PendingPut put) {
  const std::uint64_t seq = front_seq_ + queue_.size();
  auto it = by_key_.find(put.key);
  if (it == by_key_.end()) it = by_key_.emplace(put.key, KeyWrites{}).first;
  it->second.seqs.push_back(seq);
  queue_.push_back(std::move(put));
}

PendingPut StagedWrites::take_front() {
  assert(!queue_.empty());
  auto it = by_key_.find(queue_.front().key);
  assert(it != by_key_.end());
  // The front write is the oldest of the queue, so it is its key's oldest
  // live write.
  KeyWrites& writes = it->second;
  assert(writes.seqs[writes.live_from] == front_seq_);
  if (++writes.live_from == writes.seqs.size()) by_key_.erase(it);
  PendingPut put = std::move(queue_.front());
  queue_.pop_front();
  ++front_seq_;
  return put;
}

void StagedWrites::clear() {
  front_seq_ += queue_.size();
  queue_.clear();
  by_key_.clear();
}

const PendingPut* StagedWrites::newest_covering(const KeyWrites& writes,
                                                std::optional<std::uint64_t> valid_at) const {
  for (std::size_t i = writes.seqs.size(); i > writes.live_from; --i) {
    const PendingPut& put = queue_[writes.seqs[i - 1] - front_seq_];
    if (staged_write_covers(put, valid_at)) return &put;
  }
  return nullptr;
}

const PendingPut* StagedWrites::find_newest(std::string_view key,
                                            std::optional<std::uint64_t> valid_at) const {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  return newest_covering(it->second, valid_at);
}

void StagedWrites::for_each_newest_with_prefix(
    std::string_view prefix, std::optional<std::uint64_t> valid_at,
    const std::function<void(const PendingPut&)>& visit) const {
  for (auto it = by_key_.lower_bound(prefix); it != by_key_.end() && it->first.starts_with(prefix);
       ++it) {
    if (const PendingPut* put = newest_covering(it->second, valid_at)) visit(*put);
  }
}

}  // namespace nimbrook::sql
