// A least-recently-used cache of immutable blocks keyed by (file hash,
// offset), bounded by the total weight of its entries. The block cache
// weighs a block by its byte length, the index cache every entry as 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
// weighed as the caller says when inserting. Entries live in a slab of
// nodes linked into a recency list by index, found through an
// open-addressing table of node indices, so that a hit touches few cache
// lines and an insert allocates nothing once the slab has grown.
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
  using NodeIndex = std::uint32_t;
  static constexpr NodeIndex kHead = 0;  // the recency list's sentinel node

  struct Node {
    BlockKey key;
    Block bytes;
    std::shared_ptr<const DecodedBlock> decoded;
    std::uint64_t weight = 0;
    NodeIndex older = kHead;  // towards the least recently used end
    NodeIndex newer = kHead;
  };

  // REQUIRES: mu_ held (all below).
  // The table slot holding `key`, or the empty slot where it would go.
  std::size_t slot_of(const BlockKey& key) const;
  void unlink(NodeIndex n);
  void link_newest(NodeIndex n);
  void insert_locked(const BlockKey& key, Block bytes, std::shared_ptr<const DecodedBlock> decoded,
                     std::uint64_t weight);
  void erase_slot(std::size_t slot);
  void grow_table();

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::vector<Node> nodes_;        // guarded by mu_; nodes_[kHead] is the sentinel
  std::vector<NodeIndex> free_;    // guarded by mu_: nodes not in use
  std::vector<NodeIndex> table_;   // guarded by mu_: node indices, kHead = empty
  std::size_t count_ = 0;          // guarded by mu_
  std::uint64_t used_ = 0;         // guarded by mu_
};

}  // namespace nimbrook::storage
