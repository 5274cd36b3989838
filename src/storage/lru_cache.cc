#include "storage/lru_cache.h"

#include <utility>

#include "storage/sstable_block.h"

namespace nimbrook::storage {

std::size_t BlockKeyHash::operator()(const BlockKey& key) const noexcept {
  // The file hash is already well mixed; fold the offset in with an odd
  // multiplier so blocks of one file spread over the buckets.
  return static_cast<std::size_t>(key.file_hash ^ (key.offset * 0x9e3779b97f4a7c15ULL));
}

LruCache::LruCache(std::uint64_t capacity) : capacity_(capacity) {
  head_.older = &head_;
  head_.newer = &head_;
}

LruCache::~LruCache() = default;

void LruCache::unlink(Node* node) {
  node->older->newer = node->newer;
  node->newer->older = node->older;
}

void LruCache::link_newest(Node* node) {
  node->newer = &head_;
  node->older = head_.older;
  head_.older->newer = node;
  head_.older = node;
}

LruCache::Node* LruCache::touch_locked(const BlockKey& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  Node* node = &it->second;
  unlink(node);
  link_newest(node);
  return node;
}

Block LruCache::get(std::uint64_t file_hash, std::uint64_t offset) {
  std::shared_ptr<const DecodedBlock> decoded;
  {
    std::lock_guard lock(mu_);
    Node* node = touch_locked(BlockKey{file_hash, offset});
    if (node == nullptr) return nullptr;
    if (node->bytes) return node->bytes;
    decoded = node->decoded;
  }
  const auto bytes = decoded->bytes();
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

std::shared_ptr<const DecodedBlock> LruCache::get_decoded(std::uint64_t file_hash,
                                                          std::uint64_t offset) {
  std::lock_guard lock(mu_);
  auto it = map_.find(BlockKey{file_hash, offset});
  if (it == map_.end() || !it->second.decoded) return nullptr;
  unlink(&it->second);
  link_newest(&it->second);
  return it->second.decoded;
}

void LruCache::insert(std::uint64_t file_hash, std::uint64_t offset, Block block,
                      std::uint64_t weight) {
  Node node;
  node.bytes = std::move(block);
  node.weight = weight;
  std::lock_guard lock(mu_);
  insert_locked(BlockKey{file_hash, offset}, std::move(node));
}

void LruCache::insert(std::uint64_t file_hash, std::uint64_t offset,
                      std::shared_ptr<const DecodedBlock> block, std::uint64_t weight) {
  Node node;
  node.decoded = std::move(block);
  node.weight = weight;
  std::lock_guard lock(mu_);
  insert_locked(BlockKey{file_hash, offset}, std::move(node));
}

void LruCache::insert_locked(const BlockKey& key, Node node) {
  if (capacity_ == 0) return;
  if (map_.contains(key)) return;
  while (capacity_ < used_ + node.weight && head_.newer != &head_) {
    Node* victim = head_.newer;
    unlink(victim);
    used_ = used_ > victim->weight ? used_ - victim->weight : 0;
    const BlockKey victim_key = victim->key;  // not a reference into the node being erased
    map_.erase(victim_key);
  }
  used_ += node.weight;
  node.key = key;
  Node& stored = map_.emplace(key, std::move(node)).first->second;
  link_newest(&stored);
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
