#include "storage/lru_cache.h"

#include <utility>

namespace nimbrook::storage {

std::size_t BlockKeyHash::operator()(const BlockKey& key) const noexcept {
  // The file hash is already well mixed; fold the offset in with an odd
  // multiplier so blocks of one file spread over the buckets.
  return static_cast<std::size_t>(key.file_hash ^ (key.offset * 0x9e3779b97f4a7c15ULL));
}

CachedBlock LruCache::lookup(std::uint64_t file_hash, std::uint64_t offset) {
  std::lock_guard lock(mu_);
  auto it = map_.find(BlockKey{file_hash, offset});
  if (it == map_.end()) return {};
  order_.splice(order_.end(), order_, it->second.position);
  return it->second.block;
}

void LruCache::insert(std::uint64_t file_hash, std::uint64_t offset, CachedBlock block,
                      std::uint64_t weight) {
  std::lock_guard lock(mu_);
  if (capacity_ == 0) return;
  const BlockKey key{file_hash, offset};
  if (map_.contains(key)) return;
  while (capacity_ < used_ + weight && !order_.empty()) {
    auto victim = map_.find(order_.front());
    order_.pop_front();
    if (victim == map_.end()) continue;
    used_ = used_ > victim->second.weight ? used_ - victim->second.weight : 0;
    map_.erase(victim);
  }
  used_ += weight;
  order_.push_back(key);
  map_.emplace(key, Slot{std::move(block), weight, std::prev(order_.end())});
}

std::uint64_t LruCache::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t LruCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace nimbrook::storage
