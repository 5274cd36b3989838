// The index cache: a least-recently-used cache keyed like the block cache
// (file hash, offset) but bounded by its number of entries instead of bytes.
// The database creates one and every shard holds it; table readers keep their
// decoded index in memory, so no read path fills it today.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "storage/block_cache.h"

namespace nimbrook::storage {

// Thread-safe: one mutex, taken exactly once per call.
class IndexCache {
 public:
  explicit IndexCache(std::uint64_t capacity_entries);
  IndexCache(const IndexCache&) = delete;
  IndexCache& operator=(const IndexCache&) = delete;

  // The cached value, marked most recently used; nullptr when absent.
  Block get(std::uint64_t file_hash, std::uint64_t offset);
  // Caches `value` unless the capacity is 0 or the key is present (then
  // nothing changes), evicting least recently used entries to stay within
  // the entry count.
  void insert(std::uint64_t file_hash, std::uint64_t offset, Block value);

  std::uint64_t capacity() const { return capacity_; }
  std::size_t size() const;

 private:
  struct Slot {
    Block value;
    std::list<BlockKey>::iterator position;  // in order_
  };

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::list<BlockKey> order_;  // least recently used first; guarded by mu_
  std::unordered_map<BlockKey, Slot, BlockKeyHash> map_;  // guarded by mu_
};

}  // namespace nimbrook::storage
