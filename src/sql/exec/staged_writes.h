// The writes an open transaction has staged, in staging order, with an index
// by key, so that a read inside a transaction of n writes costs O(log n)
// instead of a pass over the whole queue.
//
// The index answers exactly as the pass would: a point read takes the newest
// staged write of the key whose validity covers `valid_at`; a prefix read
// overlays, for every staged key under the prefix, its newest covering write
// (the pass applies the writes oldest first, so the newest one is what
// stays). Writes leave the queue only from the front (COMMIT) or all at once
// (ROLLBACK, or the end of the session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace nimbrook::sql {

inline constexpr std::uint64_t kValidForever = UINT64_MAX;

// Recomputes a staged facet record (a posting list or a bucket) from the
// value stored when the transaction commits, so that entries committed by a
// concurrent call since the record was staged are kept. Gets the stored
// value (absent or empty when there is none) and returns the value to write.
using Remerge = std::function<Result<std::string>(std::optional<std::string_view> stored)>;

// One staged write: exactly the arguments of `Database::put`, plus, for
// facet records only, how to redo the read-modify-write at COMMIT.
struct PendingPut {
  std::optional<std::uint64_t> opt_b = 1;
  std::string key;
  std::string value;  // empty: tombstone
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = kValidForever;
  Remerge remerge;  // empty for ordinary writes
};

// Whether a staged write is seen by a read at application time `valid_at`
// (absent: any time).
bool staged_write_covers(const PendingPut& put, std::optional<std::uint64_t> valid_at);

class StagedWrites {
 public:
  std::size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }

  // Appends at the back (the newest write).
  void push_back(PendingPut put);
  // The oldest write. REQUIRES: !empty().
  const PendingPut& front() const { return queue_.front(); }
  // Removes the oldest write and hands it over. REQUIRES: !empty().
  PendingPut take_front();
  // Drops the oldest write. REQUIRES: !empty().
  void pop_front() { (void)take_front(); }
  void clear();

  // The queue, oldest first.
  std::deque<PendingPut>::const_iterator begin() const { return queue_.begin(); }
  std::deque<PendingPut>::const_iterator end() const { return queue_.end(); }

  // The newest write of exactly `key` that covers `valid_at`, or null.
  const PendingPut* find_newest(std::string_view key, std::optional<std::uint64_t> valid_at) const;

  // Calls `visit` with the newest covering write of every staged key that
  // starts with `prefix`, in ascending byte order of the keys; keys without
  // a covering write are left out.
  void for_each_newest_with_prefix(std::string_view prefix, std::optional<std::uint64_t> valid_at,
                                   const std::function<void(const PendingPut&)>& visit) const;

 private:
  // The staging numbers of one key's writes, oldest first; those below
  // `live_from` have left the queue.
  struct KeyWrites {
    std::vector<std::uint64_t> seqs;
    std::size_t live_from = 0;
  };

  const PendingPut* newest_covering(const KeyWrites& writes,
                                    std::optional<std::uint64_t> valid_at) const;

  std::deque<PendingPut> queue_;
  // Staging number of queue_.front(); a write's number is its position in
  // the session's whole history of staged writes.
  std::uint64_t front_seq_ = 0;
  std::map<std::string, KeyWrites, std::less<>> by_key_;
};

}  // namespace nimbrook::sql
