// Reads a table file's entries in file order, one block at a time, without
// the block cache (for prefix scans and compaction, which read long runs of
// entries). Each block is judged as it is read (see SsTableReader); the
// cursor reads only sound blocks and stops as soon as it meets any other,
// so that its user can fall back to the plain reads, which report that
// block's errors exactly. Not thread-safe; the reader must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "storage/sstable_block.h"
#include "storage/sstable_reader.h"

namespace nimbrook::storage {

class SsTableCursor {
 public:
  // Positioned at the file's first entry.
  explicit SsTableCursor(const SsTableReader& reader);
  // Positioned as seek(target) leaves it, without reading the first block.
  // REQUIRES: the reader's index ascends.
  SsTableCursor(const SsTableReader& reader, std::span<const std::uint8_t> target);
  SsTableCursor(const SsTableCursor&) = delete;
  SsTableCursor& operator=(const SsTableCursor&) = delete;
  SsTableCursor(SsTableCursor&&) = default;

  // Moves to the first entry whose internal key is at or after `target`.
  // REQUIRES: the reader's index ascends.
  void seek(std::span<const std::uint8_t> target);

  // On an entry: `entry()` may be read. False at the end of the file and
  // once the cursor has met a block that is not sound.
  bool valid() const { return valid_; }
  // False once the cursor has met a block that is not sound (or unreadable).
  bool sound() const { return sound_; }
  // The current entry; its bytes stay valid until the cursor moves.
  const BlockEntry& entry() const { return entry_; }
  // The index position of the block the current entry is in.
  std::size_t block() const { return block_; }
  void next();

 private:
  // Loads block `block_` and positions at its entry `index`; moves on to
  // later blocks when there is none.
  void load(std::size_t index);
  void settle();

  const SsTableReader* reader_;
  std::size_t block_ = 0;
  std::vector<std::uint8_t> raw_;  // the current block, reused from block to block
  BlockLayout layout_;
  std::size_t index_ = 0;  // position in layout_->starts
  BlockEntry entry_;
  bool valid_ = false;
  bool sound_ = true;
};

}  // namespace nimbrook::storage
