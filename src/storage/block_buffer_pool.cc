#include "storage/block_buffer_pool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace nimbrook::storage {
namespace {

constexpr std::uintptr_t kPageBytes = 4096;

}  // namespace

BlockBufferPool::~BlockBufferPool() {
  for (std::uint8_t* chunk : chunks_) {
    // A later mapping at the same addresses must not inherit the poison.
    ASAN_UNPOISON_MEMORY_REGION(chunk, kChunkBytes);
    ::munmap(chunk, kChunkBytes);
  }
}

std::uint8_t* BlockBufferPool::take(std::size_t size) {
  if (size > kMaxPooledBytes) return new std::uint8_t[size];
  const std::size_t cls = class_of(size == 0 ? 1 : size);
  const std::size_t bytes = cls * kGranuleBytes;
  std::uint8_t* buffer = nullptr;
  {
    std::lock_guard lock(mu_);
    if (idle_[cls] != nullptr) {
      buffer = idle_[cls];
      IdleLink link;
      ASAN_UNPOISON_MEMORY_REGION(buffer, sizeof link);
      std::memcpy(&link, buffer, sizeof link);
      ASAN_POISON_MEMORY_REGION(buffer, sizeof link);
      idle_[cls] = link.next;
      if (link.resident) idle_bytes_ -= bytes;
    } else {
      if (left_ < bytes) {
        // The rest of the chunk serves a smaller size later (its pages were
        // never touched but for the link).
        if (left_ != 0) push_idle(next_, left_ / kGranuleBytes, false);
        next_ = nullptr;  // the rest is in a list now, even if no chunk comes
        left_ = 0;
        map_chunk();
      }
      buffer = next_;
      next_ += bytes;
      left_ -= bytes;
    }
  }
  ASAN_UNPOISON_MEMORY_REGION(buffer, size);
  return buffer;
}

void BlockBufferPool::give(std::uint8_t* buffer, std::size_t size) {
  if (size > kMaxPooledBytes) {
    delete[] buffer;
    return;
  }
  const std::size_t cls = class_of(size == 0 ? 1 : size);
  const std::size_t bytes = cls * kGranuleBytes;
  std::lock_guard lock(mu_);
  const bool resident = idle_bytes_ + bytes <= max_idle_bytes_;
  if (resident) {
    idle_bytes_ += bytes;
  } else {
    // Only whole pages past the link go back; the ends may share a page
    // with a neighbour.
    const auto at = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t start = (at + sizeof(IdleLink) + kPageBytes - 1) & ~(kPageBytes - 1);
    const std::uintptr_t end = (at + bytes) & ~(kPageBytes - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  push_idle(buffer, cls, resident);
}

void BlockBufferPool::push_idle(std::uint8_t* buffer, std::size_t cls, bool resident) {
  ASAN_UNPOISON_MEMORY_REGION(buffer, sizeof(IdleLink));
  const IdleLink link{idle_[cls], resident};
  std::memcpy(buffer, &link, sizeof link);
  ASAN_POISON_MEMORY_REGION(buffer, cls * kGranuleBytes);
  idle_[cls] = buffer;
}

std::size_t BlockBufferPool::idle_bytes() const {
  std::lock_guard lock(mu_);
  return idle_bytes_;
}

std::size_t BlockBufferPool::mapped_bytes() const {
  std::lock_guard lock(mu_);
  return chunks_.size() * kChunkBytes;
}

void BlockBufferPool::map_chunk() {
  chunks_.reserve(chunks_.size() + 1);  // before the mapping, which must not leak
  // Twice the size, so that an aligned chunk lies inside: the kernel backs
  // only aligned 2 MiB ranges with huge pages.
  void* mapped = ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (base + kChunkBytes - 1) & ~(std::uintptr_t{kChunkBytes} - 1);
  if (aligned > base) ::munmap(mapped, aligned - base);
  if (const std::uintptr_t tail = base + 2 * kChunkBytes - (aligned + kChunkBytes); tail != 0) {
    ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), tail);
  }
  auto* chunk = reinterpret_cast<std::uint8_t*>(aligned);
  // The first chunk keeps small pages, so that a database that reads little
  // keeps little resident; a cache that outgrows it asks for huge pages.
  // Without them (not configured, or refused) a chunk works all the same.
  if (!chunks_.empty()) ::madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
  ASAN_POISON_MEMORY_REGION(chunk, kChunkBytes);
  chunks_.push_back(chunk);
  next_ = chunk;
  left_ = kChunkBytes;
}

}  // namespace nimbrook::storage
