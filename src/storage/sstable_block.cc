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

// Reads a varint known to be well formed.
std::uint64_t read_sound_varint(const std::uint8_t* data, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = data[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

std::span<const std::uint8_t> user_key_of(std::span<const std::uint8_t> internal_key) {
  return internal_key.first(internal_key.size() - ledger::kInternalKeySuffixBytes);
}

}  // namespace

Result<std::optional<BlockEntry>> next_block_entry(std::span<const std::uint8_t> block,
                                                   std::size_t& pos) {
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
  BlockLayout layout;
  if (block.size() > std::numeric_limits<std::uint32_t>::max()) return layout;
  std::optional<std::span<const std::uint8_t>> previous_key = previous_last_key;
  std::optional<std::span<const std::uint8_t>> previous_user;
  if (previous_last_key) {
    if (!ledger::decode_internal_key(*previous_last_key)) return layout;
    previous_user = user_key_of(*previous_last_key);
  }
  std::span<const std::uint8_t> last_key;
  std::vector<std::uint32_t> starts;
  std::size_t pos = 0;
  while (pos < block.size()) {
    const auto start = static_cast<std::uint32_t>(pos);
    auto entry = next_block_entry(block, pos);
    if (!entry || !*entry) return layout;
    const BlockEntry& e = **entry;
    if (!ledger::decode_internal_key(e.key) || !ledger::FactValue::decode_view(e.value)) {
      return layout;
    }
    if (previous_key && !BytesLess::less(*previous_key, e.key)) return layout;
    const std::span<const std::uint8_t> user = user_key_of(e.key);
    if (previous_user && BytesLess::less(user, *previous_user)) return layout;
    previous_key = e.key;
    previous_user = user;
    last_key = e.key;
    starts.push_back(start);
  }
  if (starts.empty() || !std::ranges::equal(last_key, own_last_key)) return layout;
  layout.starts = std::move(starts);
  layout.sound = true;
  return layout;
}

BlockLayout lay_out_sound_block(std::span<const std::uint8_t> block) {
  BlockLayout layout;
  if (block.size() > std::numeric_limits<std::uint32_t>::max()) return layout;
  std::size_t pos = 0;
  while (pos < block.size()) {
    const auto start = static_cast<std::uint32_t>(pos);
    auto entry = next_block_entry(block, pos);
    if (!entry || !*entry) return BlockLayout{};
    layout.starts.push_back(start);
  }
  layout.sound = !layout.starts.empty();
  return layout;
}

BlockEntry entry_at(std::span<const std::uint8_t> block, std::uint32_t start) {
  std::size_t pos = start;
  const std::uint64_t key_len = read_sound_varint(block.data(), pos);
  const std::uint64_t value_len = read_sound_varint(block.data(), pos);
  return BlockEntry{block.subspan(pos, key_len), block.subspan(pos + key_len, value_len)};
}

}  // namespace nimbrook::storage
