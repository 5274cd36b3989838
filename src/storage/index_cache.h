// The index cache: a least-recently-used cache keyed like the block cache
// (file hash, offset) but bounded by its number of entries instead of bytes.
// The database creates one and every shard holds it; table readers keep their
// decoded index in memory, so no read path fills it today. Thread-safe.
#pragma once

#include <cstdint>

#include "storage/lru_cache.h"

namespace nimbrook::storage {

class IndexCache : public LruCache {
 public:
  explicit IndexCache(std::uint64_t capacity_entries) : LruCache(capacity_entries) {}

  // Caches `value` as one entry (see LruCache::insert).
  void insert(std::uint64_t file_hash, std::uint64_t offset, Block value) {
    LruCache::insert(file_hash, offset, std::move(value), 1);
  }
};

}  // namespace nimbrook::storage
