// The block cache: decompressed data blocks of table files, kept for point
// lookups and bounded by the total byte length of the blocks it holds. One
// cache serves the whole database; every shard shares it. Thread-safe.
#pragma once

#include <cstdint>

#include "storage/lru_cache.h"

namespace nimbrook::storage {

class BlockCache : public LruCache {
 public:
  explicit BlockCache(std::uint64_t capacity_bytes) : LruCache(capacity_bytes) {}

  // Caches `block`, weighed by its byte length (see LruCache::insert).
  void insert(std::uint64_t file_hash, std::uint64_t offset, Block block) {
    insert(file_hash, offset, CachedBlock{std::move(block), nullptr});
  }
  // The same with the block's layout, which is not weighed.
  void insert(std::uint64_t file_hash, std::uint64_t offset, CachedBlock block) {
    const std::uint64_t bytes = block.bytes ? block.bytes->size() : 0;
    LruCache::insert(file_hash, offset, std::move(block), bytes);
  }
};

}  // namespace nimbrook::storage
