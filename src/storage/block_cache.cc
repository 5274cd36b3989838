/*
 * Keeps blocks in a least-recently-used cache keyed by file hash and offset and bounded by the sum
 * of their sizes. Each map slot holds the block and its position in order_, which runs from least
 * to most recently used.
 */
#include "storage/block_cache.h"

#include <utility>

namespace nimbrook::storage {

std::size_t BlockKeyHash::operator()(const BlockKey& key) const noexcept {
  // The file hash is already well mixed; fold the offset in with an odd
  // multiplier so blocks of one file spread over the buckets.
  return static_cast<std::size_t>(key.file_hash ^ (key.offset * 0x9e3779b97f4a7c15ULL));
}

BlockCache::BlockCache(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {}

Block BlockCache::get(std::uint64_t file_hash, std::uint64_t offset) {
  std::lock_guard lock(mu_);
  auto it = map_.find(BlockKey{file_hash, offset});
  // A miss returns an empty block.
  if (it == map_.end()) return nullptr;
  // The hit moves to the back of order_, which makes it the last to be evicted.
  order_.splice(order_.end(), order_, it->second.position);
  return it->second.block;
}

void BlockCache::insert(std::uint64_t file_hash, std::uint64_t offset, Block block) {
  std::lock_guard lock(mu_);
  // A capacity of zero caches nothing.
  if (capacity_ == 0) return;
  const BlockKey key{file_hash, offset};
  // A duplicate key keeps the cached block and does not refresh its place in order_.
  if (map_.contains(key)) return;
  const std::uint64_t size = block ? block->size() : 0;
  // Evicts from the front until the block fits. A block larger than the whole capacity empties the
  // cache and is still stored, so used_ can exceed capacity_.
  while (capacity_ < used_ + size && !order_.empty()) {
    auto victim = map_.find(order_.front());
    order_.pop_front();
    if (victim == map_.end()) continue;
    const std::uint64_t victim_size = victim->second.block ? victim->second.block->size() : 0;
    used_ = used_ > victim_size ? used_ - victim_size : 0;
    map_.erase(victim);
  }
  used_ += size;
  order_.push_back(key);
  map_.emplace(key, Slot{std::move(block), std::prev(order_.end())});
}

std::uint64_t BlockCache::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t BlockCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace nimbrook::storage
