/*
 * Walks a table's blocks in index order, decoding each into one reused buffer and having the
 * reader judge it before any entry is exposed. load is the only place a block is read. It clears
 * valid_ first, so running past the last block, a read failure or an unsound block all leave the
 * cursor invalid, and the last two also clear sound_. next steps through the block's entry starts,
 * and settle moves to the next block when they run out.
 */
#include "storage/sstable_cursor.h"

#include <algorithm>

#include "storage/memtable.h"

namespace nimbrook::storage {

SsTableCursor::SsTableCursor(const SsTableReader& reader) : reader_(&reader) {
  block_ = 0;
  load(0);
}

SsTableCursor::SsTableCursor(const SsTableReader& reader, std::span<const std::uint8_t> target)
    : reader_(&reader) {
  seek(target);
}

void SsTableCursor::seek(std::span<const std::uint8_t> target) {
  // Once sound_ is false the cursor stays stopped, and seek cannot restart it.
  if (!sound_) return;
  const auto& index = reader_->index();
  auto first = std::ranges::partition_point(
      index, [&](const IndexEntry& e) { return BytesLess::less(e.last_key, target); });
  block_ = static_cast<std::size_t>(first - index.begin());
  load(0);
  if (!valid_) return;
  const auto& starts = layout_.starts;
  auto at = std::partition_point(starts.begin() + static_cast<std::ptrdiff_t>(index_), starts.end(),
                                 [&](std::uint32_t start) {
                                   return BytesLess::less(entry_at(raw_, start).key, target);
                                 });
  // In a sound block the last entry is the index key, which is >= target.
  index_ = static_cast<std::size_t>(at - starts.begin());
  settle();
}

void SsTableCursor::next() {
  if (!valid_) return;
  ++index_;
  settle();
}

void SsTableCursor::settle() {
  if (index_ < layout_.starts.size()) {
    entry_ = entry_at(raw_, layout_.starts[index_]);
    return;
  }
  ++block_;
  load(0);
}

void SsTableCursor::load(std::size_t index) {
  valid_ = false;
  const auto& blocks = reader_->index();
  if (block_ >= blocks.size()) return;
  const IndexEntry& e = blocks[block_];
  if (!reader_->read_block_into(e.offset, e.stored_len, raw_)) {
    sound_ = false;
    return;
  }
  layout_ = reader_->judge_block(block_, raw_);
  if (!layout_.sound) {
    sound_ = false;
    return;
  }
  index_ = index;
  valid_ = true;
  entry_ = entry_at(raw_, layout_.starts[index_]);
}

}  // namespace nimbrook::storage
