// What this process knows about the long facet records it wrote last
// (posting lists and buckets), so that the next insert into such a record
// neither decodes it nor reads it through: when the value read back is byte
// for byte the one remembered under its key, it is known to be in the exact
// form its encoder writes, and for a posting list which elements it holds.
// These are facts about the bytes alone, so an entry can be out of date
// (another call wrote the key since) but never wrong: it then simply does
// not match. Bounded in bytes; least recently written entries go first.
//
// Not thread-safe: there is one memo per facet_upkeep_mutex stripe, used only
// under that mutex.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/database.h"

namespace nimbrook::sql {

class FacetMemo {
 public:
  struct Entry {
    std::string bytes;  // the record as last written, in its encoder's form
    std::unordered_set<std::string> elements;  // posting lists: their element texts
  };

  // The entry remembered under `key` when its bytes are exactly `current`;
  // null otherwise. Valid until the next call on this memo.
  Entry* find(std::string_view key, std::string_view current);
  // Remembers `bytes` under `key` (with no elements), replacing what was
  // there; returns the entry, or null when it is too large to keep.
  // REQUIRES: `bytes` are in their encoder's form.
  Entry* remember(std::string_view key, std::string bytes);
  // Replaces the bytes of an entry that find() returned.
  void update(Entry& entry, std::string bytes);

 private:
  static constexpr std::size_t kMaxBytes = 8u << 20;
  void make_room(std::size_t bytes);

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

}  // namespace nimbrook::sql
