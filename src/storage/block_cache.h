// The block cache: decompressed data blocks of table files, kept for point
// lookups and bounded by the total byte length of the blocks it holds. One
// cache serves the whole database; every shard shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace nimbrook::storage {

// An immutable block shared by reference: a block handed to a reader stays
// valid after the cache drops it.
using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

// Identifies a data block: the 64-bit hash of its table file's path and the
// offset of the block inside that file. Table file paths are never reused, so
// blocks of deleted files are never hit again and leave by eviction.
struct BlockKey {
  std::uint64_t file_hash = 0;
  std::uint64_t offset = 0;
  bool operator==(const BlockKey&) const = default;
};

struct BlockKeyHash {
  std::size_t operator()(const BlockKey& key) const noexcept;
};

// Least-recently-used cache of blocks, evicting in the exact order of `get`
// hits and inserts. Thread-safe: one mutex, taken exactly once per call and
// never held while calling out.
//
// Invariant: every cached key is in the recency list exactly once, and `used`
// is the byte total of the cached blocks; a single block larger than the
// capacity may make `used` exceed the capacity until the next insert evicts it.
class BlockCache {
 public:
  explicit BlockCache(std::uint64_t capacity_bytes);
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The cached block and a fresh reference to it, marked most recently used;
  // nullptr when the key is not cached.
  Block get(std::uint64_t file_hash, std::uint64_t offset);

  // Caches `block` under the key. With capacity 0, or when the key is already
  // cached, nothing changes (not even recency). Otherwise evicts the least
  // recently used blocks until the new one fits (or nothing is left) and
  // stores it as the most recently used. Never fails.
  void insert(std::uint64_t file_hash, std::uint64_t offset, Block block);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const;
  std::size_t size() const;

 private:
  struct Slot {
    Block block;
    std::list<BlockKey>::iterator position;  // in order_
  };

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::list<BlockKey> order_;  // least recently used first; guarded by mu_
  std::unordered_map<BlockKey, Slot, BlockKeyHash> map_;  // guarded by mu_
  std::uint64_t used_ = 0;                                // guarded by mu_
};

}  // namespace nimbrook::storage
