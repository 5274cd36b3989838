/*
 * Opens a table file by mapping it, checking the header, version and footer, and parsing the index
 * and bloom blocks. Blocks are then served from the map: decode_stored_block checks a block's
 * range, then copies it (version 1) or LZ4-decompresses it (version 2) into storage that its
 * caller allocates once the size is known. Each block's soundness is judged at most once and kept
 * in shared atomic verdicts. all_blocks_sound, may_be_sound and check_all_blocks summarize those
 * verdicts for the faster lookup and cursor paths.
 */
#include "storage/sstable_reader.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/memtable.h"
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

}  // namespace

// Reads the u32 count, then each record as varint key length, key, offset u64 and stored length
// u32. A record running past the end fails the whole parse, and bytes after the last record are
// ignored.
Result<std::vector<IndexEntry>> parse_index_block(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return fail(format_error("index block too short"));
  const std::uint32_t count = load_u32_le(bytes.data());
  // Each record takes at least 13 bytes (a one-byte varint plus 12 fixed bytes), so a 100-byte
  // block claiming a million records reserves only 100 / 13 = 7 slots.
  std::vector<IndexEntry> index;
  // A damaged count must not reserve more than the bytes could ever hold.
  index.reserve(std::min<std::uint64_t>(count, bytes.size() / (1 + kIndexRecordFixedBytes)));
  std::size_t pos = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t key_len = NB_TRY(util::varint::read(bytes, pos));
    const std::uint64_t rest = bytes.size() - pos;
    // Compared against the bytes remaining rather than by adding to pos, so a huge varint length
    // cannot wrap around and pass.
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
  // The index must be non-empty and both blocks must end by the footer. In a 1000-byte file the
  // footer starts at 980, so index_offset 850 and bloom_offset 900 give a 50-byte index and an
  // 80-byte bloom block.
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

// index_ascending_ holds only when each index key is strictly below the next, so a duplicate key
// also clears it. file_hash_ is paired with a block's offset to key that block in the block cache.
SsTableReader::SsTableReader(std::string path, util::MappedFile map, std::vector<IndexEntry> index,
                             BloomFilter bloom, std::uint32_t block_bytes, std::uint32_t version)
    : path_(std::move(path)),
      index_(std::move(index)),
      bloom_(std::move(bloom)),
      map_(std::move(map)),
      block_bytes_(block_bytes),
      version_(version),
      file_hash_(util::siphash13(path_)),
      index_ascending_(std::ranges::adjacent_find(index_, [](const IndexEntry& a,
                                                             const IndexEntry& b) {
                         return !BytesLess::less(a.last_key, b.last_key);
                       }) == index_.end()),
      verdicts_(std::make_unique<Verdicts>(index_.size())) {}

// Written with subtractions so that offset + 4 + stored_len cannot overflow. For a 1000-byte file,
// offset 990 admits a stored length of at most 1000 - 990 - 4 = 6. The block's on-disk length
// field is not read; the index's length is used.
bool SsTableReader::block_in_file(std::uint64_t offset, std::uint32_t stored_len) const {
  const std::uint64_t len = file_size();
  return offset <= len && len - offset >= kBlockLengthFieldBytes &&
         len - offset - kBlockLengthFieldBytes >= stored_len;
}

Result<std::vector<std::uint8_t>> SsTableReader::read_block_data(std::uint64_t offset,
                                                                 std::uint32_t stored_len) const {
  std::vector<std::uint8_t> raw;
  NB_TRY(read_block_into(offset, stored_len, raw));
  return raw;
}

Status SsTableReader::read_block_into(std::uint64_t offset, std::uint32_t stored_len,
                                      std::vector<std::uint8_t>& raw) const {
  return decode_stored_block(offset, stored_len, [&](std::size_t size) {
    raw.resize(size);
    return raw.data();
  });
}

// The DecodedBlock is created inside the size callback, so its pooled storage is sized to the raw
// length before decoding fills it.
Result<std::shared_ptr<DecodedBlock>> SsTableReader::decode_block(
    std::size_t i, const std::shared_ptr<BlockBufferPool>& buffers) const {
  const IndexEntry& entry = index_[i];
  std::shared_ptr<DecodedBlock> block;
  NB_TRY(decode_stored_block(entry.offset, entry.stored_len, [&](std::size_t size) {
    block = std::make_shared<DecodedBlock>(size, buffers);
    return block->data();
  }));
  return block;
}

// buffer_for is called once, with the final raw size, and must return writable storage of that
// size. The range, length-field, expansion and int checks all run before it, so a block failing
// them allocates nothing.
template <class BufferFor>
Status SsTableReader::decode_stored_block(std::uint64_t offset, std::uint32_t stored_len,
                                          BufferFor&& buffer_for) const {
  if (!block_in_file(offset, stored_len)) return fail(format_error("index offset out of range"));
  const std::span<const std::uint8_t> stored =
      map_.bytes().subspan(offset + kBlockLengthFieldBytes, stored_len);
  if (version_ == kSstableVersionUncompressed) {
    std::uint8_t* out = buffer_for(stored.size());
    if (!stored.empty()) std::memcpy(out, stored.data(), stored.size());
    return {};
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
  std::uint8_t* out = buffer_for(static_cast<std::size_t>(raw_len));
  // A zero-length buffer may have no storage to point at, so LZ4 is given this local byte as its
  // destination instead.
  char empty_target = 0;
  const int got =
      LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                          raw_len == 0 ? &empty_target : reinterpret_cast<char*>(out),
                          static_cast<int>(compressed.size()), static_cast<int>(raw_len));
  if (got < 0) return fail(lz4_error("malformed compressed data"));
  // LZ4 can decode fewer bytes than claimed without an error, so the count must match exactly.
  if (static_cast<std::uint64_t>(got) != raw_len) {
    return fail(lz4_error("decompressed " + std::to_string(got) + " bytes, expected " +
                          std::to_string(raw_len)));
  }
  return {};
}

// Copies every entry of every block into memory in file order. The first block that is out of
// range or fails to decode fails the whole call.
Result<std::vector<SsTableEntry>> SsTableReader::iter_all_entries() const {
  std::vector<SsTableEntry> entries;
  for (const IndexEntry& index_entry : index_) {
    if (!block_in_file(index_entry.offset, index_entry.stored_len)) {
      return fail(format_error("index offset out of range"));
    }
    const std::vector<std::uint8_t> block =
        NB_TRY(read_block_data(index_entry.offset, index_entry.stored_len));
    std::size_t pos = 0;
    while (auto entry = NB_TRY(next_block_entry(block, pos))) {
      entries.emplace_back(std::vector<std::uint8_t>(entry->key.begin(), entry->key.end()),
                           std::vector<std::uint8_t>(entry->value.begin(), entry->value.end()));
    }
  }
  return entries;
}

// Only the caller whose compare-exchange moves the block out of kUnknown updates the counters.
// sound_blocks therefore counts each block at most once. The release stores pair with the acquire
// loads in all_blocks_sound and may_be_sound.
void SsTableReader::record_verdict(std::size_t i, bool sound) const {
  Verdict unknown = Verdict::kUnknown;
  // Judging is deterministic: a verdict found already is the same one.
  if (!verdicts_->of_block[i].compare_exchange_strong(unknown,
                                                      sound ? Verdict::kSound : Verdict::kUnsound)) {
    return;
  }
  if (sound) {
    verdicts_->sound_blocks.fetch_add(1, std::memory_order_release);
  } else {
    verdicts_->any_unsound.store(true, std::memory_order_release);
  }
}

BlockLayout SsTableReader::judge_block(std::size_t i, std::span<const std::uint8_t> raw) const {
  // A block read again after its eviction needs no second judgement.
  switch (verdicts_->of_block[i].load(std::memory_order_relaxed)) {
    case Verdict::kSound:
      return lay_out_sound_block(raw);
    case Verdict::kUnsound:
      return BlockLayout{};
    case Verdict::kUnknown:
      break;
  }
  // Block 0 has no lower bound. Every later block is judged between the previous block's index key
  // and its own.
  std::optional<std::span<const std::uint8_t>> previous;
  if (i > 0) previous = index_[i - 1].last_key;
  BlockLayout layout = lay_out_block(raw, previous, index_[i].last_key);
  record_verdict(i, layout.sound);
  return layout;
}

// An empty table counts as all sound, since its index ascends and 0 == 0.
bool SsTableReader::all_blocks_sound() const {
  return index_ascending_ &&
         verdicts_->sound_blocks.load(std::memory_order_acquire) == index_.size();
}

// Blocks not yet judged do not count against this. It turns false only when a block is judged
// unsound or the index does not ascend.
bool SsTableReader::may_be_sound() const {
  return index_ascending_ && !verdicts_->any_unsound.load(std::memory_order_acquire);
}

bool SsTableReader::check_all_blocks() const {
  if (!index_ascending_) return false;
  if (all_blocks_sound()) return true;  // every scan asks: no walk once all are judged
  std::vector<std::uint8_t> raw;
  for (std::size_t i = 0; i < index_.size(); ++i) {
    const Verdict verdict = verdicts_->of_block[i].load(std::memory_order_relaxed);
    if (verdict == Verdict::kUnsound) return false;
    if (verdict == Verdict::kSound) continue;
    const IndexEntry& entry = index_[i];
    // A block that cannot be read or decoded is recorded as unsound, so later calls stop at its
    // verdict without reading it again.
    if (!read_block_into(entry.offset, entry.stored_len, raw)) {
      record_verdict(i, false);
      return false;
    }
    if (!judge_block(i, raw).sound) return false;
  }
  return all_blocks_sound();
}

}  // namespace nimbrook::storage
