// An in-memory hash index from a user key to the newest entry of that key in
// a memtable's ordered map, so that a point read starts at the key's newest
// version instead of descending the map. Open addressing with linear
// probing; the hash is private to the process (nothing stores it).
//
// `Iterator` is the map's iterator over (internal key, stored value) pairs;
// every internal key given must decode (at least kInternalKeySuffixBytes
// long). Not thread-safe: the memtable's lock guards it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "ledger/internal_key.h"

namespace nimbrook::storage {

inline std::uint64_t in_memory_key_hash(std::span<const std::uint8_t> key) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  std::uint64_t tail = 0;
  if (i < key.size()) std::memcpy(&tail, key.data() + i, key.size() - i);
  h = (h ^ tail) * 0x94d049bb133111ebULL;
  return h ^ (h >> 29);
}

template <class Iterator>
class NewestEntryIndex {
 public:
  // Records the entry at `it` unless its key's recorded entry is newer.
  // Throws std::bad_alloc, recording nothing, when the index cannot grow.
  void note(Iterator it) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::span<const std::uint8_t> user = user_key_of(it);
    const std::uint64_t hash = in_memory_key_hash(user) | 1;  // 0 marks an empty slot
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      Slot& slot = slots_[i];
      if (slot.hash == 0) {
        slot = Slot{hash, it};
        ++used_;
        return;
      }
      if (slot.hash == hash && equal(user_key_of(slot.it), user)) {
        if (less(slot.it->first, it->first)) slot.it = it;
        return;
      }
    }
  }

  // The newest entry of `user_key`; none when the key has no entry.
  std::optional<Iterator> find(std::span<const std::uint8_t> user_key) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t hash = in_memory_key_hash(user_key) | 1;
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.hash == 0) return std::nullopt;
      if (slot.hash == hash && equal(user_key_of(slot.it), user_key)) return slot.it;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Iterator it{};
  };

  static std::span<const std::uint8_t> user_key_of(Iterator it) {
    return it->first.first(it->first.size() - ledger::kInternalKeySuffixBytes);
  }
  static bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
  static bool less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c < 0 || (c == 0 && a.size() < b.size());
  }
  std::size_t mask() const { return slots_.size() - 1; }

  // Throws std::bad_alloc with the index as it was.
  void grow() {
    std::vector<Slot> bigger(slots_.empty() ? 1024 : slots_.size() * 2);
    const std::size_t bigger_mask = bigger.size() - 1;
    for (const Slot& slot : slots_) {
      if (slot.hash == 0) continue;
      std::size_t i = slot.hash & bigger_mask;
      while (bigger[i].hash != 0) i = (i + 1) & bigger_mask;
      bigger[i] = slot;
    }
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_;  // a power of two long, at most half full
  std::size_t used_ = 0;
};

}  // namespace nimbrook::storage
