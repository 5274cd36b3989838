/*
 * Keeps cached blocks in the slab `nodes_`, whose slot 0 is the sentinel of a circular recency
 * list, and finds them through `table_`, a power-of-two linear-probing table of node indices in
 * which 0 means an empty slot. Each public call takes `mu_` once and then works through the locked
 * helpers. Lookups go through `slot_of`, and a hit moves to the newest end by `unlink` followed by
 * `link_newest`. `insert_locked` grows the table and reserves the free list before it evicts from
 * the oldest end, and `erase_slot` repairs probe runs so that lookups need no tombstones.
 */
#include "storage/lru_cache.h"

#include <utility>

#include "storage/sstable_block.h"

namespace nimbrook::storage {

std::size_t BlockKeyHash::operator()(const BlockKey& key) const noexcept {
  // The file hash is already well mixed; fold the offset in with an odd
  // multiplier, then mix so that the low bits (the table's slot) depend on all.
  std::uint64_t h = key.file_hash ^ (key.offset * 0x9e3779b97f4a7c15ULL);
  // The shift, xor and multiply rounds spread the high bits into the low bits that the table mask
  // keeps.
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

// `nodes_(1)` creates the sentinel, whose default links point at itself, so the list starts empty;
// the table starts at 16 slots, a power of two as every `size() - 1` mask requires.
LruCache::LruCache(std::uint64_t capacity) : capacity_(capacity), nodes_(1), table_(16, kHead) {}

LruCache::~LruCache() = default;

std::size_t LruCache::slot_of(const BlockKey& key) const {
  const std::size_t mask = table_.size() - 1;
  // The loop ends because `insert_locked` keeps the table at most half full, so an empty slot
  // always lies ahead.
  for (std::size_t slot = BlockKeyHash{}(key) & mask;; slot = (slot + 1) & mask) {
    const NodeIndex n = table_[slot];
    if (n == kHead || nodes_[n].key == key) return slot;
  }
}

void LruCache::unlink(NodeIndex n) {
  nodes_[nodes_[n].older].newer = nodes_[n].newer;
  nodes_[nodes_[n].newer].older = nodes_[n].older;
}

void LruCache::link_newest(NodeIndex n) {
  // The sentinel's `older` is the newest entry and its `newer` the oldest, so the node goes
  // between the current newest and the sentinel.
  nodes_[n].newer = kHead;
  nodes_[n].older = nodes_[kHead].older;
  nodes_[nodes_[kHead].older].newer = n;
  nodes_[kHead].older = n;
}

Block LruCache::get(std::uint64_t file_hash, std::uint64_t offset) {
  std::shared_ptr<const DecodedBlock> decoded;
  {
    std::lock_guard lock(mu_);
    const NodeIndex n = table_[slot_of(BlockKey{file_hash, offset})];
    if (n == kHead) return nullptr;
    unlink(n);
    link_newest(n);
    // Plain bytes come back as the shared block itself, not a copy.
    if (nodes_[n].bytes) return nodes_[n].bytes;
    // Holding this reference keeps the decoded block alive after the lock is released, so the byte
    // copy below runs outside `mu_`.
    decoded = nodes_[n].decoded;
  }
  const auto bytes = decoded->bytes();
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

std::shared_ptr<const DecodedBlock> LruCache::get_decoded(std::uint64_t file_hash,
                                                          std::uint64_t offset) {
  std::lock_guard lock(mu_);
  const NodeIndex n = table_[slot_of(BlockKey{file_hash, offset})];
  // A plain-bytes entry returns nullptr before the relink, so its recency stays as it was.
  if (n == kHead || !nodes_[n].decoded) return nullptr;
  unlink(n);
  link_newest(n);
  return nodes_[n].decoded;
}

void LruCache::insert(std::uint64_t file_hash, std::uint64_t offset, Block block,
                      std::uint64_t weight) {
  std::lock_guard lock(mu_);
  insert_locked(BlockKey{file_hash, offset}, std::move(block), nullptr, weight);
}

void LruCache::insert(std::uint64_t file_hash, std::uint64_t offset,
                      std::shared_ptr<const DecodedBlock> block, std::uint64_t weight) {
  std::lock_guard lock(mu_);
  insert_locked(BlockKey{file_hash, offset}, nullptr, std::move(block), weight);
}

void LruCache::insert_locked(const BlockKey& key, Block bytes,
                             std::shared_ptr<const DecodedBlock> decoded, std::uint64_t weight) {
  if (capacity_ == 0) return;
  // A duplicate key returns here, before any change, so the cached entry keeps its value and its
  // place.
  if (table_[slot_of(key)] != kHead) return;
  // Whatever can run short of memory comes before the first change: the
  // free list can hold every node, and the table grows before it fills.
  free_.reserve(nodes_.size());
  // Example: with 16 slots and 8 entries, (8 + 1) * 2 = 18 > 16, so the table doubles to 32 before
  // the ninth entry goes in.
  if ((count_ + 1) * 2 > table_.size()) grow_table();
  // Evicts from the oldest end; once the list is empty, the new entry goes in even when its weight
  // alone exceeds the capacity.
  while (capacity_ < used_ + weight && nodes_[kHead].newer != kHead) {
    const NodeIndex victim = nodes_[kHead].newer;
    unlink(victim);
    used_ = used_ > nodes_[victim].weight ? used_ - nodes_[victim].weight : 0;
    // Runs before the node is recycled, while its key still leads to its slot.
    erase_slot(slot_of(nodes_[victim].key));
    nodes_[victim].bytes.reset();
    nodes_[victim].decoded.reset();
    free_.push_back(victim);
    --count_;
  }
  NodeIndex n;
  if (free_.empty()) {
    n = static_cast<NodeIndex>(nodes_.size());
    nodes_.emplace_back();
  } else {
    n = free_.back();
    free_.pop_back();
  }
  Node& node = nodes_[n];
  node.key = key;
  node.bytes = std::move(bytes);
  node.decoded = std::move(decoded);
  node.weight = weight;
  link_newest(n);
  // The slot is looked up again because eviction may have shifted entries within probe runs.
  table_[slot_of(key)] = n;
  ++count_;
  used_ += weight;
}

void LruCache::erase_slot(std::size_t slot) {
  // Linear probing without tombstones: later entries of the probe run move
  // back into the hole when their home slot does not lie after it.
  const std::size_t mask = table_.size() - 1;
  table_[slot] = kHead;
  for (std::size_t next = (slot + 1) & mask; table_[next] != kHead; next = (next + 1) & mask) {
    const std::size_t home = BlockKeyHash{}(nodes_[table_[next]].key) & mask;
    // Whether the entry's home lies cyclically in (slot, next], so that probing from its home
    // still reaches it without crossing the hole. With 8 slots, hole 2, and an entry at 4: home 3
    // stays, home 1 moves to 2. With a wrapped run, hole 6 and entry at 1: it stays for home 7, 0
    // or 1.
    const bool home_after_hole =
        slot <= next ? (home > slot && home <= next) : (home > slot || home <= next);
    if (home_after_hole) continue;
    table_[slot] = table_[next];
    table_[next] = kHead;
    slot = next;
  }
}

void LruCache::grow_table() {
  std::vector<NodeIndex> bigger(table_.size() * 2, kHead);  // may throw: nothing changed yet
  const std::size_t mask = bigger.size() - 1;
  // Rehashes each stored index with the wider mask; nodes and the recency list are left as they
  // are.
  for (NodeIndex n : table_) {
    if (n == kHead) continue;
    std::size_t slot = BlockKeyHash{}(nodes_[n].key) & mask;
    while (bigger[slot] != kHead) slot = (slot + 1) & mask;
    bigger[slot] = n;
  }
  table_.swap(bigger);
}

std::uint64_t LruCache::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t LruCache::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace nimbrook::storage
