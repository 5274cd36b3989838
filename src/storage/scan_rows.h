// The rows of a prefix scan without a heap block per row: every key and
// value is copied once into a `ScanArena`, a few large blocks that never
// move, and a row is a pair of views into them. Merging rows from several
// sources (memtables, table files, shards) moves the views, never the bytes.
//
// The arena is also the memory resource of the scan's row lists, and its
// blocks can come from a `ScanBlockPool` that keeps them from one scan to
// the next: a large scan then reuses memory that is already mapped instead
// of faulting fresh pages in for every row list and every copy.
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
class ScanBlockPool {
 public:
  explicit ScanBlockPool(std::size_t max_kept_bytes) : max_kept_bytes_(max_kept_bytes) {}
  ScanBlockPool(const ScanBlockPool&) = delete;
  ScanBlockPool& operator=(const ScanBlockPool&) = delete;

  // A block of 2^shift bytes: a kept one when there is one, else a new one.
  std::unique_ptr<std::byte[]> take(unsigned shift);
  // Keeps `block` (of 2^shift bytes) while the bound allows, else frees it.
  void give(std::unique_ptr<std::byte[]> block, unsigned shift);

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
// movable, since the row lists it serves point to it.
class ScanArena final : public std::pmr::memory_resource {
 public:
  explicit ScanArena(std::shared_ptr<ScanBlockPool> pool = nullptr) : pool_(std::move(pool)) {}
  ~ScanArena() override;
  ScanArena(const ScanArena&) = delete;
  ScanArena& operator=(const ScanArena&) = delete;

  // A copy of `bytes` owned by the arena (an empty span for empty bytes).
  std::span<const std::uint8_t> copy(std::span<const std::uint8_t> bytes);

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

  std::shared_ptr<ScanBlockPool> pool_;
  std::vector<Block> blocks_;
  std::byte* next_ = nullptr;  // free space of the block being filled
  std::size_t left_ = 0;
  unsigned fill_shift_ = 0;  // the size of the block being filled (0: none yet)
};

// One user key's newest visible version: views into an arena.
struct ScanRow {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
  std::uint64_t commit_ts = 0;
};

using ScanRowList = std::pmr::vector<ScanRow>;

// Rows in ascending key order together with the arena that holds their
// bytes and the list itself. Moving it keeps the views valid; it is never
// assigned, which would free the arena under the list it replaces.
struct ScanRows {
  explicit ScanRows(std::shared_ptr<ScanBlockPool> pool = nullptr)
      : arena(std::make_unique<ScanArena>(std::move(pool))), rows(arena.get()) {}
  ScanRows(ScanRows&&) = default;
  ScanRows& operator=(ScanRows&&) = delete;

  std::unique_ptr<ScanArena> arena;  // declared first: it outlives `rows`
  ScanRowList rows;
};

}  // namespace nimbrook::storage
