// Reading sorted table files. `SsTableReader::open` maps a file read-only,
// checks its framing and decodes its index and bloom filter once; the reader
// then serves point lookups (bloom filter, index, shared block cache) and full
// ordered iteration. Every offset and length taken from the file is checked
// against the file before use: a damaged file yields an error value, never a
// read outside the mapping.
//
// A reader is immutable after `open`: any number of threads may call its
// const methods at once. Dropping it unmaps the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "hasher.h"
#include "storage/block_cache.h"
#include "storage/bloom.h"
#include "storage/sstable_builder.h"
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

  // The newest version of `user_key` with commit timestamp <= `as_of` that is
  // valid at `valid_at` (every version when absent), if this file holds one.
  // Blocks come from `cache` when present there and are inserted on a miss.
  // Fails with the decoding errors of the entries it examines; a candidate
  // block outside the file ends the lookup quietly with what was found.
  [[nodiscard]] Result<SsTableGetResult> get_visible(std::span<const std::uint8_t> user_key,
                                                     std::uint64_t as_of,
                                                     std::optional<std::uint64_t> valid_at,
                                                     const Hasher& hasher, BlockCache& cache) const;

  // Every entry in file order, copied. Bypasses the bloom filter and the
  // cache. Fails with SstableFormat "index offset out of range" for a block
  // outside the file, and with the block decoding errors.
  [[nodiscard]] Result<std::vector<SsTableEntry>> iter_all_entries() const;

 private:
  SsTableReader(std::string path, util::MappedFile map, std::vector<IndexEntry> index,
                BloomFilter bloom, std::uint32_t block_bytes, std::uint32_t version)
      : path_(std::move(path)),
        index_(std::move(index)),
        bloom_(std::move(bloom)),
        map_(std::move(map)),
        block_bytes_(block_bytes),
        version_(version) {}

  // Whether the block at `offset` with stored length `stored_len` lies inside
  // the file (computed without overflow).
  bool block_in_file(std::uint64_t offset, std::uint32_t stored_len) const;

  std::string path_;
  std::vector<IndexEntry> index_;
  BloomFilter bloom_;
  util::MappedFile map_;
  std::uint32_t block_bytes_;
  std::uint32_t version_;
};

}  // namespace nimbrook::storage
