// What this process knows about the long facet records it wrote last
// (posting lists and buckets), so that the next insert into such a record
// neither decodes it nor reads it through: when the value read back is byte
// for byte the one remembered under its key, it is known to be in the exact
// form its encoder writes, and for a posting list which elements it holds.
// These are facts about the bytes alone, so an entry can be out of date
// (another path wrote the key since, a transaction rolled back, the
// database was reopened) but never wrong: it then simply does not match.
// Callers keep the facts true: they remember or update only bytes in their
// encoder's form, and forget a key whose new bytes are not.
// Bounded in bytes (elements included); least recently written entries go
// first.
//
// Not thread-safe: there is one memo per facet_upkeep_mutex stripe, used only
// under that mutex.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/database.h"
#include "error.h"
#include "facet/timeseries.h"

namespace nimbrook::sql {

class FacetMemo {
 public:
  static constexpr std::size_t kMaxBytes = 2u << 20;

  struct Entry {
    std::string bytes;  // the record as last written, in its encoder's form
    std::unordered_set<std::string> elements;  // posting lists: their element texts
    std::size_t charge = 0;                    // what it counts against kMaxBytes
  };

  // The entry remembered under `key` when its bytes are exactly `current`;
  // null otherwise. Valid until the next call on this memo.
  Entry* find(std::string_view key, std::string_view current);
  // Remembers `bytes` with `elements` under `key`, replacing what was there
  // (nothing is kept when it is too large).
  // REQUIRES: `bytes` are in their encoder's form and hold exactly `elements`.
  void remember(std::string_view key, std::string bytes,
                const std::vector<std::string_view>& elements = {});
  // Replaces the bytes of an entry that find() returned, adding `element`
  // to its elements when there is one. An entry grown beyond the budget is
  // dropped.
  // REQUIRES: as for remember(); no other call on this memo since find().
  void update(Entry& entry, std::string bytes, std::optional<std::string> element = std::nullopt);
  // Drops what is remembered under `key`.
  void forget(std::string_view key);

 private:
  void drop_oldest_until_within(std::size_t bytes, std::size_t keep);
  static std::size_t charge_of(const Entry& entry);

  struct Slot {
    std::string key;
    Entry entry;
  };
  std::list<Slot> slots_;  // most recently written first
  std::unordered_map<std::string_view, std::list<Slot>::iterator> by_key_;
  std::size_t bytes_ = 0;
};

// The memo that goes with facet_upkeep_mutex(db).
// REQUIRES: the caller holds facet_upkeep_mutex(db).
FacetMemo& facet_memo(const engine::Database& db);

// facet::fts::merge_posting(current, pk) for the list stored under `key`,
// taking what `memo` knows about it: a list written by the last insert is
// extended without being read through. Leaves the memo true of the result.
std::string merge_posting_remembered(FacetMemo& memo, std::string_view key,
                                     std::string_view current, std::string_view pk);

// facet::timeseries::append_point(stored, point) for the bucket stored under
// `key`, taking what `memo` knows about it as above.
[[nodiscard]] Result<std::string> append_point_remembered(FacetMemo& memo, std::string_view key,
                                                          std::optional<std::string_view> stored,
                                                          facet::timeseries::DataPoint point);

}  // namespace nimbrook::sql
