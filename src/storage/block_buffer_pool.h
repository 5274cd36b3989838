// Memory for the decoded data blocks that point lookups keep in the block
// cache. A cache that misses decodes a block into a fresh buffer and evicts
// another at every miss; here both ends meet: buffers are carved from 2 MiB
// chunks that, past the first, ask the kernel for huge pages (a cache
// filling up faults in a chunk at a time instead of a page at a time), and
// a freed buffer waits in a list of its size for the next block of that
// size (a full cache touches no fresh memory at all). Buffers larger than a
// quarter of a chunk come from the heap. Thread-safe.
//
// Resident memory: the buffers in use, plus at most `max_idle_bytes` of
// freed ones; a buffer freed beyond that bound gives its pages back to the
// system and keeps only its address range for reuse. Chunks are unmapped
// when the pool is destroyed: every buffer must have been given back by then
// (a decoded block holds the pool it came from).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace nimbrook::storage {

class BlockBufferPool {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
  // Sizes are rounded up to this, so that blocks of about one size share a list.
  static constexpr std::size_t kGranuleBytes = 1024;
  static constexpr std::size_t kMaxPooledBytes = kChunkBytes / 4;
  static constexpr std::size_t kDefaultMaxIdleBytes = std::size_t{4} << 20;

  explicit BlockBufferPool(std::size_t max_idle_bytes = kDefaultMaxIdleBytes)
      : max_idle_bytes_(max_idle_bytes) {}
  ~BlockBufferPool();
  BlockBufferPool(const BlockBufferPool&) = delete;
  BlockBufferPool& operator=(const BlockBufferPool&) = delete;

  // At least `size` writable bytes, uninitialised. Throws std::bad_alloc when
  // the system has no memory to give, as operator new does.
  std::uint8_t* take(std::size_t size);
  // Returns a buffer `take(size)` gave, with the same `size`.
  void give(std::uint8_t* buffer, std::size_t size);

  // Freed buffers whose pages are still resident, in bytes.
  std::size_t idle_bytes() const;
  // Bytes of address space mapped in chunks.
  std::size_t mapped_bytes() const;

 private:
  static constexpr std::size_t kClasses = kMaxPooledBytes / kGranuleBytes + 1;
  // Kept at the start of an idle buffer: the lists of idle buffers live in
  // the buffers themselves, so giving one back never allocates.
  struct IdleLink {
    std::uint8_t* next;
    bool resident;
  };
  static std::size_t class_of(std::size_t size) {
    return (size + kGranuleBytes - 1) / kGranuleBytes;
  }

  // REQUIRES: mu_ held.
  void map_chunk();
  void push_idle(std::uint8_t* buffer, std::size_t cls, bool resident);

  const std::size_t max_idle_bytes_;
  mutable std::mutex mu_;
  std::array<std::uint8_t*, kClasses> idle_{};  // list heads by size class; guarded by mu_
  std::size_t idle_bytes_ = 0;                  // resident ones only; guarded by mu_
  std::vector<std::uint8_t*> chunks_;           // guarded by mu_
  std::uint8_t* next_ = nullptr;                  // unused rest of the newest chunk
  std::size_t left_ = 0;
};

}  // namespace nimbrook::storage
