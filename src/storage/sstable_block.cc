/*
 * Parses and checks the raw content of a data block. next_block_entry is the checked walk that
 * reports errors. lay_out_block judges a block against the index keys around it and records where
 * its entries start. lay_out_sound_block collects those starts again for bytes already judged
 * sound, and entry_at then reads an entry at such a start with no checks. The private helpers
 * apply the same acceptance rules as the library decoders but return a plain bool, so judging a
 * block builds no error per entry.
 */
#include "storage/sstable_block.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/memtable.h"
#include "util/varint.h"

namespace nimbrook::storage {
namespace {

// Reads one varint at `pos` as util::varint::read does (at most 10 bytes,
// ending inside `data`), without building an error.
inline bool read_varint(std::span<const std::uint8_t> data, std::size_t& pos,
                        std::uint64_t& value) {
  // Fast path: a first byte below 0x80 is the whole varint, which covers every length below 128.
  if (pos < data.size() && data[pos] < 0x80) {  // one byte: lengths below 128
    value = data[pos++];
    return true;
  }
  value = 0;
  // At most ten bytes (shifts 0 through 63). The result is false when the data ends first or the
  // tenth byte still has its continuation bit set.
  for (unsigned shift = 0; pos < data.size() && shift < 64; shift += 7) {
    const std::uint8_t byte = data[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The entry at `pos`, when its lengths parse and it lies inside the block
// (what next_block_entry accepts); moves `pos` past it.
std::optional<BlockEntry> parse_entry(std::span<const std::uint8_t> block, std::size_t& pos) {
  std::uint64_t key_len = 0;
  std::uint64_t value_len = 0;
  if (!read_varint(block, pos, key_len) || !read_varint(block, pos, value_len)) return std::nullopt;
  // The sum key_len + value_len is never formed, so it cannot wrap. With rest 10, lengths 4 and 7
  // fail because 7 > 10 - 4.
  const std::uint64_t rest = block.size() - pos;
  if (key_len > rest || value_len > rest - key_len) return std::nullopt;
  BlockEntry entry{block.subspan(pos, key_len), block.subspan(pos + key_len, value_len)};
  pos += key_len + value_len;
  return entry;
}

// What decode_internal_key accepts.
bool internal_key_decodes(std::span<const std::uint8_t> key) {
  return key.size() >= ledger::kInternalKeySuffixBytes &&
         key[key.size() - ledger::kInternalKeySuffixBytes] == 0x00;
}

// What FactValue::decode_view accepts: 16 bytes of bounds, then a length
// varint whose bytes follow it.
bool fact_value_decodes(std::span<const std::uint8_t> value) {
  constexpr std::size_t kBounds = 16;
  if (value.size() < kBounds) return false;
  std::size_t pos = kBounds;
  std::uint64_t len = 0;
  // Bytes after the declared length are not rejected; the length only has to fit in what follows
  // it.
  return read_varint(value, pos, len) && len <= value.size() - pos;
}

// Reads a varint known to be well formed.
std::uint64_t read_sound_varint(const std::uint8_t* data, std::size_t& pos) {
  // Does no bounds check, so it is only used on bytes whose lengths a layout pass has already
  // parsed.
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = data[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

std::span<const std::uint8_t> block_user_key(std::span<const std::uint8_t> internal_key) {
  return internal_key.first(internal_key.size() - ledger::kInternalKeySuffixBytes);
}

}  // namespace

Result<std::optional<BlockEntry>> next_block_entry(std::span<const std::uint8_t> block,
                                                   std::size_t& pos) {
  // A position at or past the end ends the walk without an error.
  if (pos >= block.size()) return std::nullopt;
  const std::uint64_t key_len = NB_TRY(util::varint::read(block, pos));
  // A key length with nothing after it (no value length) is a malformed varint.
  const std::uint64_t value_len = NB_TRY(util::varint::read(block, pos));
  const std::uint64_t rest = block.size() - pos;
  if (key_len > rest || value_len > rest - key_len) {
    return fail(NimbrookError::sstable_format("entry out of bounds"));
  }
  BlockEntry entry{block.subspan(pos, key_len), block.subspan(pos + key_len, value_len)};
  pos += key_len + value_len;
  return entry;
}

BlockLayout lay_out_block(std::span<const std::uint8_t> block,
                          std::optional<std::span<const std::uint8_t>> previous_last_key,
                          std::span<const std::uint8_t> own_last_key) {
  // Entry starts are kept as u32, so a larger block is judged unsound instead of having its
  // offsets truncated.
  if (block.size() > std::numeric_limits<std::uint32_t>::max()) return {};
  // Seeded with the previous block's index key, so the first entry must lie strictly above it, and
  // its user key must not be below that key's user key.
  std::optional<std::span<const std::uint8_t>> previous_key = previous_last_key;
  std::optional<std::span<const std::uint8_t>> previous_user;
  if (previous_last_key) {
    if (!internal_key_decodes(*previous_last_key)) return {};
    previous_user = block_user_key(*previous_last_key);
  }
  BlockLayout layout;
  layout.starts.reserve(block.size() / 64);
  std::size_t pos = 0;
  while (pos < block.size()) {
    const auto start = static_cast<std::uint32_t>(pos);
    const std::optional<BlockEntry> entry = parse_entry(block, pos);
    if (!entry || !internal_key_decodes(entry->key) || !fact_value_decodes(entry->value)) return {};
    // Internal keys must strictly ascend, while user keys only must not decrease, so the versions
    // of one user key stay adjacent.
    if (previous_key && !BytesLess::less(*previous_key, entry->key)) return {};
    const std::span<const std::uint8_t> user = block_user_key(entry->key);
    if (previous_user && BytesLess::less(user, *previous_user)) return {};
    previous_key = entry->key;
    previous_user = user;
    layout.starts.push_back(start);
  }
  // An empty block is unsound, and the last entry must equal the block's index key exactly.
  // previous_key is always set once starts is non-empty. Every early return gives empty starts and
  // sound false.
  if (layout.starts.empty() || !std::ranges::equal(*previous_key, own_last_key)) return {};
  layout.sound = true;
  return layout;
}

BlockLayout lay_out_sound_block(std::span<const std::uint8_t> block) {
  if (block.size() > std::numeric_limits<std::uint32_t>::max()) return {};
  BlockLayout layout;
  layout.starts.reserve(block.size() / 64);
  const std::size_t size = block.size();
  std::size_t pos = 0;
  while (pos < size) {
    const auto start = static_cast<std::uint32_t>(pos);
    std::uint64_t key_len = 0;
    std::uint64_t value_len = 0;
    // Only lengths are checked here; whether keys decode and ascend is taken from the earlier
    // lay_out_block judgement of the same bytes.
    if (!read_varint(block, pos, key_len) || !read_varint(block, pos, value_len)) return {};
    if (key_len > size - pos || value_len > size - pos - key_len) return {};
    pos += key_len + value_len;
    layout.starts.push_back(start);
  }
  layout.sound = !layout.starts.empty();
  return layout;
}

// `start` must come from a sound layout of these same bytes; any other offset may read past the
// checked entries.
BlockEntry entry_at(std::span<const std::uint8_t> block, std::uint32_t start) {
  std::size_t pos = start;
  const std::uint64_t key_len = read_sound_varint(block.data(), pos);
  const std::uint64_t value_len = read_sound_varint(block.data(), pos);
  return BlockEntry{block.subspan(pos, key_len), block.subspan(pos + key_len, value_len)};
}

}  // namespace nimbrook::storage
