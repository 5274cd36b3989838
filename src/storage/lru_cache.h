// A least-recently-used cache of immutable blocks keyed by (file hash,
// offset), bounded by the total weight of its entries. The block cache
// weighs a block by its byte length, the index cache every entry as 1.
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

struct BlockLayout;  // sstable_block.h: where a data block's entries start

// A cached block with the layout its reader derived from it (null when the
// block was cached without one). The layout is not counted in the weight.
struct CachedBlock {
  Block bytes;
  std::shared_ptr<const BlockLayout> layout;
};

// Identifies a block: the 64-bit hash of its table file's path and the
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

// Evicts in the exact order of `get` hits and inserts. Thread-safe: one
// mutex, taken exactly once per call and never held while calling out.
//
// Invariant: every cached key is in the recency list exactly once, and `used`
// is the weight total of the cached entries; a single entry heavier than the
// capacity may make `used` exceed the capacity until the next insert evicts it.
class LruCache {
 public:
  explicit LruCache(std::uint64_t capacity) : capacity_(capacity) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The cached block, marked most recently used; nullptr when absent.
  Block get(std::uint64_t file_hash, std::uint64_t offset) { return lookup(file_hash, offset).bytes; }
  // The same with its layout; both null when absent.
  CachedBlock lookup(std::uint64_t file_hash, std::uint64_t offset);
  // Caches `block` with `weight`. With capacity 0, or when the key is already
  // cached, nothing changes (not even recency). Otherwise evicts the least
  // recently used entries until the new one fits (or nothing is left) and
  // stores it as the most recently used. Never fails.
  void insert(std::uint64_t file_hash, std::uint64_t offset, Block block, std::uint64_t weight) {
    insert(file_hash, offset, CachedBlock{std::move(block), nullptr}, weight);
  }
  void insert(std::uint64_t file_hash, std::uint64_t offset, CachedBlock block,
              std::uint64_t weight);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const;
  std::size_t size() const;

 private:
  struct Slot {
    CachedBlock block;
    std::uint64_t weight = 0;
    std::list<BlockKey>::iterator position;  // in order_
  };

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::list<BlockKey> order_;  // least recently used first; guarded by mu_
  std::unordered_map<BlockKey, Slot, BlockKeyHash> map_;  // guarded by mu_
  std::uint64_t used_ = 0;                                // guarded by mu_
};

}  // namespace nimbrook::storage
