// The block cache: decompressed data blocks of table files, kept for point
// lookups and bounded by the total byte length of the blocks it holds. One
// cache serves the whole database; every shard shares it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/block_buffer_pool.h"
#include "storage/lru_cache.h"
#include "storage/sstable_block.h"

namespace nimbrook::storage {

class BlockCache : public LruCache {
 public:
  explicit BlockCache(std::uint64_t capacity_bytes)
      : LruCache(capacity_bytes), buffers_(std::make_shared<BlockBufferPool>()) {}

  // Where decoded blocks bound for this cache take their memory.
  const std::shared_ptr<BlockBufferPool>& buffers() const { return buffers_; }

  // Caches `block`, weighed by its byte length (see LruCache::insert).
  void insert(std::uint64_t file_hash, std::uint64_t offset, Block block) {
    const std::uint64_t bytes = block ? block->size() : 0;
    LruCache::insert(file_hash, offset, std::move(block), bytes);
  }
  // The same for a decoded block, weighed by its bytes only (not its layout).
  void insert(std::uint64_t file_hash, std::uint64_t offset,
              std::shared_ptr<const DecodedBlock> block) {
    const std::uint64_t bytes = block->bytes().size();
    LruCache::insert(file_hash, offset, std::move(block), bytes);
  }

 private:
  std::shared_ptr<BlockBufferPool> buffers_;
};

}  // namespace nimbrook::storage
