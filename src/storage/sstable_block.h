// The raw content of a table file's data block: entries back to back, each
// varint key length | varint value length | internal key | stored value
// (sstable_format.h). Walking a block entry by entry checks every length;
// a block judged sound once is then read through its `BlockLayout` without
// those checks, and binary-searched instead of walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "storage/block_buffer_pool.h"

namespace nimbrook::storage {

struct BlockEntry {
  std::span<const std::uint8_t> key;    // an internal key
  std::span<const std::uint8_t> value;  // a stored value (FactValue bytes)
};

// Reads the entry at `pos` of a block's raw content and moves `pos` past it;
// none at the end of the block. InvalidVarint for a missing or malformed
// length, SstableFormat "entry out of bounds" when key and value run past
// the block.
[[nodiscard]] Result<std::optional<BlockEntry>> next_block_entry(
    std::span<const std::uint8_t> block, std::size_t& pos);

// Where the entries of a block start, and whether the block is sound: every
// entry parses, its internal key and its stored value decode, the internal
// keys ascend strictly from above the previous block's index key to exactly
// the block's own index key, and the user keys never decrease (from the
// previous block's last user key on). Within the sound blocks of a file the
// entries are therefore in one strictly ascending order in which the
// versions of each user key are adjacent, and no read of them can fail.
struct BlockLayout {
  std::vector<std::uint32_t> starts;  // entry offsets, ascending; empty unless sound
  bool sound = false;
};

// Judges and lays out a block. `previous_last_key` is the index key of the
// block before it (none for the first block), `own_last_key` its own index key.
BlockLayout lay_out_block(std::span<const std::uint8_t> block,
                          std::optional<std::span<const std::uint8_t>> previous_last_key,
                          std::span<const std::uint8_t> own_last_key);

// The layout of a block judged sound before (by `lay_out_block` on the same
// bytes): only the entry starts are collected, each length still checked;
// an unsound layout if the bytes do not even parse.
BlockLayout lay_out_sound_block(std::span<const std::uint8_t> block);

// A data block as point lookups keep it in the block cache: its raw content
// (written once by the decoder, without being zero-filled first) in a
// buffer of the cache's pool, and its layout. Immutable once built.
class DecodedBlock {
 public:
  // Throws std::bad_alloc when no memory is left, as operator new does.
  DecodedBlock(std::size_t size, std::shared_ptr<BlockBufferPool> pool)
      : pool_(std::move(pool)), data_(pool_->take(size)), size_(size) {}
  ~DecodedBlock() { pool_->give(data_, size_); }
  DecodedBlock(const DecodedBlock&) = delete;
  DecodedBlock& operator=(const DecodedBlock&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // For the decoder, before the block is shared.
  std::uint8_t* data() { return data_; }

  BlockLayout layout;

 private:
  std::shared_ptr<BlockBufferPool> pool_;
  std::uint8_t* data_;
  std::size_t size_;
};

// The entry starting at `start` of a sound block (no checks).
BlockEntry entry_at(std::span<const std::uint8_t> block, std::uint32_t start);

}  // namespace nimbrook::storage
