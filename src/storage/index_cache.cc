/*
 * Caches blocks by (file hash, offset) up to a count of entries, evicting the least recently used
 * one; map_ finds each entry's slot, and the slot's position points into order_, which lists keys
 * oldest first.
 */
#include "storage/index_cache.h"

#include <utility>

namespace nimbrook::storage {

IndexCache::IndexCache(std::uint64_t capacity_entries) : capacity_(capacity_entries) {}

Block IndexCache::get(std::uint64_t file_hash, std::uint64_t offset) {
  std::lock_guard lock(mu_);
  auto it = map_.find(BlockKey{file_hash, offset});
  if (it == map_.end()) return nullptr;
  // Moving the hit to the back makes it the last entry to be evicted.
  order_.splice(order_.end(), order_, it->second.position);
  return it->second.value;
}

void IndexCache::insert(std::uint64_t file_hash, std::uint64_t offset, Block value) {
  std::lock_guard lock(mu_);
  if (capacity_ == 0) return;
  const BlockKey key{file_hash, offset};
  if (map_.contains(key)) return;
  // Evicts the oldest entries until one slot is free.
  while (map_.size() >= capacity_ && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  map_.emplace(key, Slot{std::move(value), std::prev(order_.end())});
}

std::size_t IndexCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace nimbrook::storage
