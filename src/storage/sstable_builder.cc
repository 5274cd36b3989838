/*
 * Writes a table file in one pass: a header, then LZ4-compressed data blocks of sorted entries,
 * then an index of block positions, a Bloom filter over user keys, and a footer. Callers create
 * the builder, add entries in strictly ascending internal-key order, and call finish once.
 * written_ counts every byte passed to the buffer or the file, so it is always the file offset
 * where the next block will start.
 */
#include "storage/sstable_builder.h"

#include <lz4.h>

#include <algorithm>
#include <cassert>
#include <limits>

#include "ledger/internal_key.h"
#include "storage/bloom.h"
#include "util/varint.h"

namespace nimbrook::storage {

Result<SsTableBuildResult> build_sstable(const std::string& path,
                                         std::span<const SsTableEntry> entries,
                                         std::uint64_t block_bytes, std::uint64_t bits_per_key,
                                         const Hasher& hasher) {
  // The first failing step ends the build with its error, and finish is then not reached.
  SsTableBuilder builder = NB_TRY(SsTableBuilder::create(path, block_bytes, bits_per_key, hasher));
  for (const auto& [key, value] : entries) NB_TRY(builder.add(key, value));
  return builder.finish();
}

SsTableBuilder::SsTableBuilder(util::File file, std::uint64_t block_bytes,
                               std::uint64_t bits_per_key, const Hasher& hasher)
    : file_(std::move(file)),
      block_bytes_(block_bytes),
      bits_per_key_(bits_per_key),
      hasher_(&hasher) {
  buffer_.reserve(kSstableWriteBufferBytes);
}

Result<SsTableBuilder> SsTableBuilder::create(const std::string& path, std::uint64_t block_bytes,
                                              std::uint64_t bits_per_key, const Hasher& hasher) {
  util::File file = NB_TRY(util::File::create(path));
  SsTableBuilder builder(std::move(file), block_bytes, bits_per_key, hasher);
  std::vector<std::uint8_t> header;
  put_u32_le(header, kSstableMagic);
  put_u32_le(header, kSstableVersionLz4);
  // The setting is recorded as a u32; readers keep it but never use it.
  put_u32_le(header, static_cast<std::uint32_t>(block_bytes));
  NB_TRY(builder.write(header));
  return builder;
}

Status SsTableBuilder::write(std::span<const std::uint8_t> bytes) {
  // Counted before buffering, so written_ includes bytes still held in buffer_.
  written_ += bytes.size();
  if (buffer_.size() + bytes.size() > kSstableWriteBufferBytes) NB_TRY(flush_buffer());
  // After the flush above, a write at least as large as the buffer goes straight to the file, and
  // byte order is kept.
  if (bytes.size() >= kSstableWriteBufferBytes) return file_.write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Status SsTableBuilder::flush_buffer() {
  if (buffer_.empty()) return {};
  NB_TRY(file_.write_all(buffer_));
  buffer_.clear();
  return {};
}

Status SsTableBuilder::add(std::span<const std::uint8_t> internal_key,
                           std::span<const std::uint8_t> value) {
  // Checked only in debug builds; lay_out_block judges a block unsound when its keys do not
  // strictly ascend.
  assert(entry_count_ == 0 || std::ranges::lexicographical_compare(last_key_, internal_key));
  // An entry whose key does not decode is still written, but stays out of the filter.
  if (auto decoded = ledger::decode_internal_key(internal_key)) {
    bloom_hashes_.push_back(hasher_->hash64(decoded->user_key));
  }
  const std::uint64_t encoded_len = util::varint::encoded_size(internal_key.size()) +
                                    util::varint::encoded_size(value.size()) + internal_key.size() +
                                    value.size();
  // A block is cut before an entry that would push it past block_bytes, but it is never left
  // empty. With block_bytes 4096, a 4000-byte block and a 120-byte entry, the block is finished
  // and the entry opens the next one. An entry larger than block_bytes gets a block of its own.
  if (!block_.empty() && block_.size() + encoded_len > block_bytes_) NB_TRY(finish_block());
  util::varint::put(block_, internal_key.size());
  util::varint::put(block_, value.size());
  block_.insert(block_.end(), internal_key.begin(), internal_key.end());
  block_.insert(block_.end(), value.begin(), value.end());
  // The last key added becomes the block's index key in finish_block.
  last_key_.assign(internal_key.begin(), internal_key.end());
  ++entry_count_;
  return {};
}

Status SsTableBuilder::finish_block() {
  // LZ4 takes int lengths, so larger blocks cannot be compressed.
  if (block_.size() > LZ4_MAX_INPUT_SIZE) {
    return fail(NimbrookError::sstable_format("data block too large to compress"));
  }
  const int raw_len = static_cast<int>(block_.size());
  const int bound = LZ4_compressBound(raw_len);
  // Stored bytes: u32 raw length, then the LZ4 block.
  compressed_.resize(kBlockLengthFieldBytes + kBlockLengthFieldBytes +
                     static_cast<std::size_t>(bound));
  const int compressed_len = LZ4_compress_default(
      reinterpret_cast<const char*>(block_.data()),
      reinterpret_cast<char*>(compressed_.data() + 2 * kBlockLengthFieldBytes), raw_len, bound);
  if (compressed_len <= 0) return fail(NimbrookError::sstable_format("LZ4 compress error"));
  // The stored length counts the raw-length field and the compressed bytes, but not itself. For
  // example, 1000 compressed bytes give a stored_len of 1004, and 1008 bytes are written.
  const auto stored_len = static_cast<std::uint32_t>(kBlockLengthFieldBytes + compressed_len);
  compressed_.resize(2 * kBlockLengthFieldBytes + static_cast<std::size_t>(compressed_len));
  for (int i = 0; i < 4; ++i) {
    compressed_[i] = static_cast<std::uint8_t>(stored_len >> (8 * i));
    compressed_[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(raw_len) >> (8 * i));
  }
  // Taken before the write, so the offset points at the block's stored-length field.
  const std::uint64_t offset = written_;
  NB_TRY(write(compressed_));
  index_.push_back(IndexEntry{std::move(last_key_), offset, stored_len});
  last_key_.clear();
  block_.clear();
  return {};
}

Result<SsTableBuildResult> SsTableBuilder::finish() {
  if (!block_.empty()) NB_TRY(finish_block());
  // The tail below is written directly to the file, so buffered blocks must reach the file first.
  NB_TRY(flush_buffer());
  if (index_.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(NimbrookError::sstable_format("too many data blocks"));
  }

  std::vector<std::uint8_t> tail;
  const std::uint64_t index_offset = written_;
  put_u32_le(tail, static_cast<std::uint32_t>(index_.size()));
  for (const IndexEntry& entry : index_) {
    util::varint::put_bytes(tail, entry.last_key);
    put_u64_le(tail, entry.offset);
    put_u32_le(tail, entry.stored_len);
  }
  // The filter starts right after the index, whose encoded size is tail.size() at this point.
  const std::uint64_t bloom_offset = index_offset + tail.size();
  BloomFilter::new_for_key_hashes(bloom_hashes_, bits_per_key_, *hasher_).encode_to(tail);
  put_u64_le(tail, index_offset);
  put_u64_le(tail, bloom_offset);
  put_u32_le(tail, kSstableFooterMagic);
  NB_TRY(file_.write_all(tail));
  written_ += tail.size();

  // The data is synced before the file is closed, and the result takes the path before closing.
  NB_TRY(file_.sync_data());
  SsTableBuildResult result{file_.path(), entry_count_};
  NB_TRY(file_.close());
  return result;
}

}  // namespace nimbrook::storage
