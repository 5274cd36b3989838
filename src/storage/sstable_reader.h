// Reading sorted table files. `SsTableReader::open` maps a file read-only,
// checks its framing and decodes its index and bloom filter once; the reader
// then serves point lookups (bloom filter, index, shared block cache) and full
// ordered iteration. Every offset and length taken from the file is checked
// against the file before use: a damaged file yields an error value, never a
// read outside the mapping.
//
// Sound blocks. The first time a block is decoded the reader judges it
// (`BlockLayout` in sstable_block.h) and remembers the verdict for as long
// as it lives. Reads of blocks known to be sound take shortcuts that cannot
// change an answer: a point lookup binary-searches a block and reads a key's
// versions newest first instead of walking all of them. Anything not known
// to be sound is read by the plain walk, so a damaged file reports exactly
// the errors that walk meets.
//
// A reader's file content is immutable after `open`: any number of threads
// may call its const methods at once (the verdicts are atomics). Dropping it
// unmaps the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "hasher.h"
#include "storage/block_cache.h"
#include "storage/bloom.h"
#include "storage/key_range.h"
#include "storage/sstable_builder.h"
#include "storage/sstable_block.h"
#include "storage/sstable_format.h"
#include "storage/visible_version.h"
#include "util/file.h"

namespace nimbrook::storage {

struct SsTableGetResult {
  // Index position of the first data block the lookup examined; absent when
  // the bloom filter rejected the key, when no block can hold it, or when the
  // first candidate block lies outside the file.
  std::optional<std::uint64_t> block_index;
  std::optional<VisibleVersion> value;
  // False exactly when the bloom filter rejected the key.
  bool bloom_passed = false;
  bool operator==(const SsTableGetResult&) const = default;
};

// A user key prepared for point lookups in many table files: the key and its
// bloom probe, hashed once.
struct KeyLookup {
  std::span<const std::uint8_t> user_key;
  BloomProbe probe;
};

// Parses an index block: u32 count, then count records. Fails with
// SstableFormat "index block too short" below 4 bytes, InvalidVarint when a
// record's key length is missing or malformed, and SstableFormat "index entry
// out of range" when a record runs past the end. Trailing bytes are ignored;
// neither record order nor offsets are checked here.
[[nodiscard]] Result<std::vector<IndexEntry>> parse_index_block(
    std::span<const std::uint8_t> bytes);

class SsTableReader {
 public:
  // Opens and checks a table file. Io when it cannot be opened or mapped;
  // otherwise SstableFormat with one of: "sstable too short", "sstable bad
  // magic", "unsupported SSTable version: N", "footer magic mismatch",
  // "footer offsets out of range", the errors of `parse_index_block`, and
  // "invalid bloom block encoding".
  [[nodiscard]] static Result<SsTableReader> open(const std::string& path);

  SsTableReader(SsTableReader&&) noexcept = default;
  SsTableReader& operator=(SsTableReader&&) noexcept = default;
  SsTableReader(const SsTableReader&) = delete;
  SsTableReader& operator=(const SsTableReader&) = delete;

  const std::string& path() const { return path_; }
  const std::vector<IndexEntry>& index() const { return index_; }
  const BloomFilter& bloom() const { return bloom_; }
  std::uint32_t block_bytes() const { return block_bytes_; }
  std::uint32_t version() const { return version_; }
  std::uint64_t file_size() const { return map_.bytes().size(); }

  // The raw content of the block whose stored-length field is at `offset`
  // with stored length `stored_len`: a copy for version 1, decompressed for
  // version 2. Fails with SstableFormat "index offset out of range" when the
  // block does not lie inside the file, and "LZ4 decompress error: ..." when
  // the stored bytes do not decode to exactly their recorded raw length.
  [[nodiscard]] Result<std::vector<std::uint8_t>> read_block_data(std::uint64_t offset,
                                                                  std::uint32_t stored_len) const;
  // The same into `raw` (resized to the raw length), so that a caller reading
  // block after block reuses one buffer. On failure `raw` is unspecified.
  [[nodiscard]] Status read_block_into(std::uint64_t offset, std::uint32_t stored_len,
                                       std::vector<std::uint8_t>& raw) const;
  // Block `i` decoded for the block cache (not judged yet), into a buffer of
  // `buffers`. Fails as read_block_data.
  [[nodiscard]] Result<std::shared_ptr<DecodedBlock>> decode_block(
      std::size_t i, const std::shared_ptr<BlockBufferPool>& buffers) const;

  // The newest version of `user_key` with commit timestamp <= `as_of` that is
  // valid at `valid_at` (every version when absent), if this file holds one.
  // Blocks come from `cache` when present there and are inserted on a miss.
  // Fails with the decoding errors of the entries it examines; a candidate
  // block outside the file ends the lookup quietly with what was found.
  // Always the answer of `get_visible_by_walk`; faster where blocks are sound.
  [[nodiscard]] Result<SsTableGetResult> get_visible(std::span<const std::uint8_t> user_key,
                                                     std::uint64_t as_of,
                                                     std::optional<std::uint64_t> valid_at,
                                                     const Hasher& hasher, BlockCache& cache) const;
  [[nodiscard]] Result<SsTableGetResult> get_visible(const KeyLookup& key, std::uint64_t as_of,
                                                     std::optional<std::uint64_t> valid_at,
                                                     BlockCache& cache) const;

  // The plain lookup: from the first block that can hold the key, walk every
  // entry in file order up to the end of the key's range, decoding each one
  // met and keeping the newest visible version (on equal timestamps, the
  // first met).
  [[nodiscard]] Result<SsTableGetResult> get_visible_by_walk(const KeyLookup& key,
                                                             std::uint64_t as_of,
                                                             std::optional<std::uint64_t> valid_at,
                                                             BlockCache& cache) const;

  // Every entry in file order, copied. Bypasses the bloom filter and the
  // cache. Fails with SstableFormat "index offset out of range" for a block
  // outside the file, and with the block decoding errors.
  [[nodiscard]] Result<std::vector<SsTableEntry>> iter_all_entries() const;

  // Whether every block of the file is known to be sound (see above), and
  // the index ascends: then the whole file is one strictly ascending run of
  // entries in which each user key's versions are adjacent and no read can
  // fail. `check_all_blocks` decodes every block not judged yet (without the
  // cache) and answers the same question.
  bool all_blocks_sound() const;
  bool check_all_blocks() const;
  // Whether the file may still turn out sound: its index ascends and no
  // block judged so far is unsound.
  bool may_be_sound() const;

  // Judges the raw content of block `i` (read by the caller), records the
  // verdict and returns the layout; a block judged before is only laid out.
  BlockLayout judge_block(std::size_t i, std::span<const std::uint8_t> raw) const;
  // Whether the index keys ascend strictly (checked at open).
  bool index_ascending() const { return index_ascending_; }

 private:
  SsTableReader(std::string path, util::MappedFile map, std::vector<IndexEntry> index,
                BloomFilter bloom, std::uint32_t block_bytes, std::uint32_t version);

  // Whether the block at `offset` with stored length `stored_len` lies inside
  // the file (computed without overflow).
  bool block_in_file(std::uint64_t offset, std::uint32_t stored_len) const;

  // The stored block at `offset`, checked and decoded into the buffer that
  // `buffer_for(raw length)` returns.
  template <class BufferFor>
  [[nodiscard]] Status decode_stored_block(std::uint64_t offset, std::uint32_t stored_len,
                                           BufferFor&& buffer_for) const;
  // Block `i` from the cache, or read, judged and inserted on a miss. Fails
  // as read_block_data.
  [[nodiscard]] Result<std::shared_ptr<const DecodedBlock>> load_block(std::size_t i,
                                                                       BlockCache& cache) const;
  // The first block whose index key is at or after `key` (the first that can
  // hold it); the block count when there is none.
  std::size_t first_block_at_or_after(std::span<const std::uint8_t> key) const;
  // The last block a lookup starting at block `first` would walk for a key
  // whose range ends before `upper`, when that block and every one before it
  // down to `first` are sound; none otherwise. Blocks not judged yet are read
  // (through the cache, as the walk reads them) and judged.
  std::optional<std::size_t> sound_run_end(std::size_t first, std::span<const std::uint8_t> upper,
                                           BlockCache& cache) const;
  // The lookup over sound blocks first..last, reading the key's versions
  // newest first and stopping at the first that decides the answer.
  [[nodiscard]] Result<std::optional<VisibleVersion>> newest_visible(
      const KeyLookup& key, const UserKeyRange& range, std::size_t first, std::size_t last,
      std::uint64_t as_of, std::optional<std::uint64_t> valid_at, BlockCache& cache) const;

  // The plain lookup's walk for a key whose bloom probe passed.
  [[nodiscard]] Result<SsTableGetResult> walk_past_bloom(const KeyLookup& key,
                                                         const UserKeyRange& range,
                                                         std::uint64_t as_of,
                                                         std::optional<std::uint64_t> valid_at,
                                                         BlockCache& cache) const;

  enum class Verdict : std::uint8_t { kUnknown, kSound, kUnsound };
  // The verdicts on the file's blocks, kept apart so that the reader moves.
  struct Verdicts {
    explicit Verdicts(std::size_t blocks) : of_block(blocks) {}
    std::vector<std::atomic<Verdict>> of_block;
    std::atomic<std::size_t> sound_blocks{0};
    std::atomic<bool> any_unsound{false};
  };
  void record_verdict(std::size_t i, bool sound) const;

  std::string path_;
  std::vector<IndexEntry> index_;
  BloomFilter bloom_;
  util::MappedFile map_;
  std::uint32_t block_bytes_;
  std::uint32_t version_;
  // The cache's file identifier: SipHash-1-3 of the path with zero keys.
  std::uint64_t file_hash_;
  // Index keys strictly ascending (checked at open).
  bool index_ascending_;
  std::unique_ptr<Verdicts> verdicts_;
};

}  // namespace nimbrook::storage
