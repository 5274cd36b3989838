#include "storage/arena.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace nimbrook::storage {

namespace {

// Blocks the arena fills start at 16 KiB (a scan of a few rows stays
// cheap) and double up to 1 MiB. A request larger than a quarter of the
// block being filled (a large value, a long row list) gets a block of its
// own, so that the block being filled is not abandoned half empty.
constexpr unsigned kFirstFillShift = 14;
constexpr unsigned kMaxFillShift = 20;

unsigned shift_for(std::size_t bytes) {
  return static_cast<unsigned>(std::bit_width(std::bit_ceil(bytes)) - 1);
}

}  // namespace

std::unique_ptr<std::byte[]> ArenaBlockPool::take(unsigned shift) {
  {
    std::lock_guard lock(mu_);
    auto& kept = kept_[shift];
    if (!kept.empty()) {
      std::unique_ptr<std::byte[]> block = std::move(kept.back());
      kept.pop_back();
      kept_bytes_ -= std::size_t{1} << shift;
      return block;
    }
  }
  return std::make_unique_for_overwrite<std::byte[]>(std::size_t{1} << shift);
}

void ArenaBlockPool::give(std::unique_ptr<std::byte[]> block, unsigned shift) noexcept {
  const std::size_t size = std::size_t{1} << shift;
  std::lock_guard lock(mu_);
  if (kept_bytes_ + size > max_kept_bytes_) return;  // `block` is freed on return
  try {
    kept_[shift].push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    return;  // no room to keep it: `block`, untouched, is freed on return
  }
  kept_bytes_ += size;
}

std::size_t ArenaBlockPool::kept_bytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

Arena::~Arena() {
  if (!pool_) return;
  for (Block& block : blocks_) pool_->give(std::move(block.bytes), block.shift);
}

std::byte* Arena::add_block(std::size_t bytes, unsigned min_shift) {
  const unsigned shift = std::max(min_shift, shift_for(bytes));
  std::unique_ptr<std::byte[]> block =
      pool_ ? pool_->take(shift) : std::make_unique_for_overwrite<std::byte[]>(std::size_t{1} << shift);
  std::byte* start = block.get();
  blocks_.push_back(Block{std::move(block), shift});
  return start;
}

void* Arena::do_allocate(std::size_t bytes, std::size_t alignment) {
  const std::size_t pad =
      next_ == nullptr ? 0 : (alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment) % alignment;
  if (pad + bytes <= left_) {
    std::byte* at = next_ + pad;
    next_ = at + bytes;
    left_ -= pad + bytes;
    return at;
  }
  // Blocks are allocated with the alignment of operator new, which serves
  // every type a row list holds.
  if (fill_shift_ != 0 && bytes > (std::size_t{1} << fill_shift_) / 4) return add_block(bytes, 0);
  fill_shift_ = fill_shift_ == 0 ? kFirstFillShift : std::min(fill_shift_ + 1, kMaxFillShift);
  std::byte* start = add_block(bytes, fill_shift_);
  const std::size_t size = std::size_t{1} << blocks_.back().shift;
  next_ = start + bytes;
  left_ = size - bytes;
  return start;
}

void Arena::reserve(std::size_t bytes) {
  if (bytes <= left_) return;
  const unsigned shift =
      fill_shift_ == 0 ? kFirstFillShift : std::min(fill_shift_ + 1, kMaxFillShift);
  std::byte* start = add_block(bytes, shift);
  // The rest of the block being filled is left unused.
  fill_shift_ = shift;
  next_ = start;
  left_ = std::size_t{1} << blocks_.back().shift;
}

std::span<const std::uint8_t> Arena::copy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  auto* at = static_cast<std::uint8_t*>(allocate(bytes.size(), 1));
  std::memcpy(at, bytes.data(), bytes.size());
  return {at, bytes.size()};
}

}  // namespace nimbrook::storage
