// A least-recently-used cache of immutable blocks keyed by (file hash,
// offset), bounded by the total weight of its entries. The block cache
// weighs a block by its byte length, the index cache every entry as 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace nimbrook::storage {

// An immutable block shared by reference: a block handed to a reader stays
// valid after the cache drops it.
using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

class DecodedBlock;  // sstable_block.h: a data block with its layout, as lookups keep it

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

// Evicts in the exact order of hits and inserts. Thread-safe: one mutex,
// taken exactly once per call and never held while calling out.
//
// An entry is either plain bytes (`Block`) or a decoded data block; both are
// weighed as the caller says when inserting.
//
// Invariant: every cached key is in the recency list exactly once, and `used`
// is the weight total of the cached entries; a single entry heavier than the
// capacity may make `used` exceed the capacity until the next insert evicts it.
class LruCache {
 public:
  explicit LruCache(std::uint64_t capacity);
  ~LruCache();
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The cached block, marked most recently used; nullptr when absent. For a
  // decoded block, a copy of its bytes.
  Block get(std::uint64_t file_hash, std::uint64_t offset);
  // The cached decoded block, marked most recently used; nullptr when absent
  // or cached as plain bytes (then nothing is marked).
  std::shared_ptr<const DecodedBlock> get_decoded(std::uint64_t file_hash, std::uint64_t offset);

  // Caches `block` with `weight`. With capacity 0, or when the key is already
  // cached, nothing changes (not even recency). Otherwise evicts the least
  // recently used entries until the new one fits (or nothing is left) and
  // stores it as the most recently used. Never fails.
  void insert(std::uint64_t file_hash, std::uint64_t offset, Block block, std::uint64_t weight);
  void insert(std::uint64_t file_hash, std::uint64_t offset,
              std::shared_ptr<const DecodedBlock> block, std::uint64_t weight);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const;
  std::size_t size() const;

 private:
  // A cached entry, linked into the recency list (a ring through `head_`).
  struct Node {
    Block bytes;
    std::shared_ptr<const DecodedBlock> decoded;
    std::uint64_t weight = 0;
    Node* older = nullptr;
    Node* newer = nullptr;
    BlockKey key;
  };

  // REQUIRES: mu_ held. The node of `key`, moved to the most recent end.
  Node* touch_locked(const BlockKey& key);
  void insert_locked(const BlockKey& key, Node node);
  void unlink(Node* node);
  void link_newest(Node* node);

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<BlockKey, Node, BlockKeyHash> map_;  // guarded by mu_
  Node head_;             // guarded by mu_: head_.newer is the least recently used
  std::uint64_t used_ = 0;  // guarded by mu_
};

}  // namespace nimbrook::storage
