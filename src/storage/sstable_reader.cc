#include "storage/sstable_reader.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "util/siphash.h"
#include "util/varint.h"

namespace nimbrook::storage {
namespace {

NimbrookError format_error(std::string text) {
  return NimbrookError::sstable_format(std::move(text));
}

NimbrookError lz4_error(const std::string& what) {
  return format_error("LZ4 decompress error: " + what);
}

// Byte-string order: unsigned bytes, a proper prefix first.
bool less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Whether `decode_internal_key` accepts `key`, without building its result.
bool decodes_as_internal_key(std::span<const std::uint8_t> key) {
  return key.size() >= ledger::kInternalKeySuffixBytes &&
         key[key.size() - ledger::kInternalKeySuffixBytes] == 0x00;
}

struct RawEntry {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
};

// Reads the entry at `pos` of a block's raw content and moves `pos` past it;
// none at the end of the block. InvalidVarint for a missing or malformed
// length, SstableFormat "entry out of bounds" when key and value run past
// the block.
Result<std::optional<RawEntry>> next_entry(std::span<const std::uint8_t> block, std::size_t& pos) {
  if (pos >= block.size()) return std::nullopt;
  const std::uint64_t key_len = NB_TRY(util::varint::read(block, pos));
  // A key length with nothing after it (no value length) is a malformed varint.
  const std::uint64_t value_len = NB_TRY(util::varint::read(block, pos));
  const std::uint64_t rest = block.size() - pos;
  if (key_len > rest || value_len > rest - key_len) {
    return fail(format_error("entry out of bounds"));
  }
  RawEntry entry{block.subspan(pos, key_len), block.subspan(pos + key_len, value_len)};
  pos += key_len + value_len;
  return entry;
}

}  // namespace

Result<std::vector<IndexEntry>> parse_index_block(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return fail(format_error("index block too short"));
  const std::uint32_t count = load_u32_le(bytes.data());
  std::vector<IndexEntry> index;
  // A damaged count must not reserve more than the bytes could ever hold.
  index.reserve(std::min<std::uint64_t>(count, bytes.size() / (1 + kIndexRecordFixedBytes)));
  std::size_t pos = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t key_len = NB_TRY(util::varint::read(bytes, pos));
    const std::uint64_t rest = bytes.size() - pos;
    if (key_len > rest || rest - key_len < kIndexRecordFixedBytes) {
      return fail(format_error("index entry out of range"));
    }
    IndexEntry entry;
    entry.last_key.assign(bytes.begin() + pos, bytes.begin() + pos + key_len);
    pos += key_len;
    entry.offset = load_u64_le(bytes.data() + pos);
    entry.stored_len = load_u32_le(bytes.data() + pos + 8);
    pos += kIndexRecordFixedBytes;
    index.push_back(std::move(entry));
  }
  return index;
}

Result<SsTableReader> SsTableReader::open(const std::string& path) {
  util::MappedFile map = NB_TRY(util::MappedFile::open(path));
  const std::span<const std::uint8_t> file = map.bytes();
  const std::uint64_t len = file.size();
  // Checked first, so that an empty file is reported as short rather than unmappable.
  if (len < kSstableMinFileBytes) return fail(format_error("sstable too short"));
  if (load_u32_le(file.data()) != kSstableMagic) return fail(format_error("sstable bad magic"));
  const std::uint32_t version = load_u32_le(file.data() + 4);
  if (version != kSstableVersionUncompressed && version != kSstableVersionLz4) {
    return fail(format_error("unsupported SSTable version: " + std::to_string(version)));
  }
  if (load_u32_le(file.data() + len - 4) != kSstableFooterMagic) {
    return fail(format_error("footer magic mismatch"));
  }
  const std::uint64_t footer = len - kSstableFooterBytes;
  const std::uint64_t index_offset = load_u64_le(file.data() + footer);
  const std::uint64_t bloom_offset = load_u64_le(file.data() + footer + 8);
  if (!(index_offset < bloom_offset && bloom_offset <= footer)) {
    return fail(format_error("footer offsets out of range"));
  }
  std::vector<IndexEntry> index =
      NB_TRY(parse_index_block(file.subspan(index_offset, bloom_offset - index_offset)));
  std::optional<BloomFilter> bloom =
      BloomFilter::decode(file.subspan(bloom_offset, footer - bloom_offset));
  if (!bloom) return fail(format_error("invalid bloom block encoding"));
  const std::uint32_t block_bytes = load_u32_le(file.data() + 8);
  return SsTableReader(path, std::move(map), std::move(index), std::move(*bloom), block_bytes,
                       version);
}

bool SsTableReader::block_in_file(std::uint64_t offset, std::uint32_t stored_len) const {
  const std::uint64_t len = file_size();
  return offset <= len && len - offset >= kBlockLengthFieldBytes &&
         len - offset - kBlockLengthFieldBytes >= stored_len;
}

Result<std::vector<std::uint8_t>> SsTableReader::read_block_data(std::uint64_t offset,
                                                                 std::uint32_t stored_len) const {
  if (!block_in_file(offset, stored_len)) return fail(format_error("index offset out of range"));
  const std::span<const std::uint8_t> stored =
      map_.bytes().subspan(offset + kBlockLengthFieldBytes, stored_len);
  if (version_ == kSstableVersionUncompressed) {
    return std::vector<std::uint8_t>(stored.begin(), stored.end());
  }

  if (stored.size() < kBlockLengthFieldBytes) {
    return fail(lz4_error("stored block shorter than its raw length field"));
  }
  const std::uint64_t raw_len = load_u32_le(stored.data());
  const std::span<const std::uint8_t> compressed = stored.subspan(kBlockLengthFieldBytes);
  // Bounds the allocation below by what the stored bytes could possibly expand to.
  if (raw_len > compressed.size() * kLz4MaxExpansion + kLz4ExpansionSlack) {
    return fail(lz4_error("raw length " + std::to_string(raw_len) + " exceeds what " +
                          std::to_string(compressed.size()) + " compressed bytes can hold"));
  }
  if (raw_len > INT_MAX || compressed.size() > INT_MAX) return fail(lz4_error("block too large"));
  std::vector<std::uint8_t> raw(raw_len);
  char empty_target = 0;
  const int got =
      LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                          raw.empty() ? &empty_target : reinterpret_cast<char*>(raw.data()),
                          static_cast<int>(compressed.size()), static_cast<int>(raw_len));
  if (got < 0) return fail(lz4_error("malformed compressed data"));
  if (static_cast<std::uint64_t>(got) != raw_len) {
    return fail(lz4_error("decompressed " + std::to_string(got) + " bytes, expected " +
                          std::to_string(raw_len)));
  }
  return raw;
}

Result<SsTableGetResult> SsTableReader::get_visible(std::span<const std::uint8_t> user_key,
                                                    std::uint64_t as_of,
                                                    std::optional<std::uint64_t> valid_at,
                                                    const Hasher& hasher, BlockCache& cache) const {
  SsTableGetResult result;
  if (!bloom_.may_contain(user_key, hasher)) return result;
  result.bloom_passed = true;

  // Every version of the key lies in [key ‖ 00, key ‖ 01), but so may versions
  // of longer keys that begin with key ‖ 00: entries are matched on their
  // decoded user key, and the walk ends only at the range's upper bound.
  const ledger::InternalKeyBounds bounds = ledger::user_prefix_bounds(user_key);
  auto first = std::ranges::partition_point(
      index_, [&](const IndexEntry& e) { return less(e.last_key, bounds.lower); });
  if (first == index_.end()) return result;

  const std::uint64_t file_hash = util::siphash13(path_);
  for (auto it = first; it != index_.end(); ++it) {
    if (!block_in_file(it->offset, it->stored_len)) break;
    if (!result.block_index) result.block_index = static_cast<std::uint64_t>(it - index_.begin());

    Block block = cache.get(file_hash, it->offset);
    if (!block) {
      auto raw = std::make_shared<const std::vector<std::uint8_t>>(
          NB_TRY(read_block_data(it->offset, it->stored_len)));
      cache.insert(file_hash, it->offset, raw);
      block = std::move(raw);
    }

    bool past_range = false;
    std::size_t pos = 0;
    while (auto entry = NB_TRY(next_entry(*block, pos))) {
      if (less(entry->key, bounds.lower)) {
        // Below the key's range: only whether it decodes matters.
        if (!decodes_as_internal_key(entry->key)) {
          return fail(ledger::decode_internal_key(entry->key).error());
        }
        continue;
      }
      const ledger::DecodedInternalKey key = NB_TRY(ledger::decode_internal_key(entry->key));
      if (!less(entry->key, bounds.upper)) {
        past_range = true;
        break;
      }
      if (!std::ranges::equal(key.user_key, user_key) || key.commit_ts > as_of) continue;
      const ledger::FactValueView fact = NB_TRY(ledger::FactValue::decode_view(entry->value));
      if (valid_at && !fact.valid_at(*valid_at)) continue;
      if (!result.value || result.value->commit_ts < key.commit_ts) {
        result.value = VisibleVersion{key.commit_ts, {fact.value.begin(), fact.value.end()}};
      }
    }
    // Later blocks hold only larger keys: once this one reaches the bound, stop.
    if (past_range || !less(it->last_key, bounds.upper)) break;
  }
  return result;
}

Result<std::vector<SsTableEntry>> SsTableReader::iter_all_entries() const {
  std::vector<SsTableEntry> entries;
  for (const IndexEntry& index_entry : index_) {
    if (!block_in_file(index_entry.offset, index_entry.stored_len)) {
      return fail(format_error("index offset out of range"));
    }
    const std::vector<std::uint8_t> block =
        NB_TRY(read_block_data(index_entry.offset, index_entry.stored_len));
    std::size_t pos = 0;
    while (auto entry = NB_TRY(next_entry(block, pos))) {
      entries.emplace_back(std::vector<std::uint8_t>(entry->key.begin(), entry->key.end()),
                           std::vector<std::uint8_t>(entry->value.begin(), entry->value.end()));
    }
  }
  return entries;
}

}  // namespace nimbrook::storage
