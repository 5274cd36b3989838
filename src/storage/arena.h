// A bump allocator over a few large blocks that never move, and a pool
// that keeps such blocks from one arena to the next: scans copy their rows
// into an arena, and memtables keep their entries in one. Memory taken from
// the pool is already mapped, so reusing it spares the page faults of
// touching fresh memory for every scan and every memtable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <span>
#include <vector>

namespace nimbrook::storage {

// Memory blocks whose sizes are powers of two, kept for reuse up to a
// bound on their total size. Thread-safe.
class ArenaBlockPool {
 public:
  explicit ArenaBlockPool(std::size_t max_kept_bytes) : max_kept_bytes_(max_kept_bytes) {}
  ArenaBlockPool(const ArenaBlockPool&) = delete;
  ArenaBlockPool& operator=(const ArenaBlockPool&) = delete;

  // A block of 2^shift bytes: a kept one when there is one, else a new one.
  std::unique_ptr<std::byte[]> take(unsigned shift);
  // Keeps `block` (of 2^shift bytes) while the bound allows, else frees it
  // (also when keeping it would take memory that is not there).
  void give(std::unique_ptr<std::byte[]> block, unsigned shift) noexcept;

  std::size_t kept_bytes() const;

 private:
  static constexpr unsigned kShifts = 64;
  const std::size_t max_kept_bytes_;
  mutable std::mutex mu_;
  std::size_t kept_bytes_ = 0;  // guarded by mu_
  std::array<std::vector<std::unique_ptr<std::byte[]>>, kShifts> kept_;  // by shift; guarded by mu_
};

// A bump allocator over blocks that live as long as the arena: every
// allocation stays valid, at the same address, until the arena is
// destroyed, and nothing is freed before. With a pool, its blocks are taken
// from the pool and given back at destruction. Not thread-safe; not
// movable, since the containers it serves point to it.
class Arena final : public std::pmr::memory_resource {
 public:
  explicit Arena(std::shared_ptr<ArenaBlockPool> pool = nullptr) : pool_(std::move(pool)) {}
  ~Arena() override;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A copy of `bytes` owned by the arena (an empty span for empty bytes).
  std::span<const std::uint8_t> copy(std::span<const std::uint8_t> bytes);

  // Makes the block being filled hold at least `bytes` free bytes, starting
  // a new one if need be, so that allocations of that many bytes in all
  // (alignment padding counted) take no new block and cannot fail. Throws
  // std::bad_alloc, changing nothing, when no block can be had.
  void reserve(std::size_t bytes);

  const std::shared_ptr<ArenaBlockPool>& pool() const { return pool_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}  // freed with the arena
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    unsigned shift = 0;
  };
  // A new block of at least `bytes` bytes.
  std::byte* add_block(std::size_t bytes, unsigned min_shift);

  std::shared_ptr<ArenaBlockPool> pool_;
  std::vector<Block> blocks_;
  std::byte* next_ = nullptr;  // free space of the block being filled
  std::size_t left_ = 0;
  unsigned fill_shift_ = 0;  // the size of the block being filled (0: none yet)
};

}  // namespace nimbrook::storage
