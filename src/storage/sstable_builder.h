// Writing sorted table files. A file is written once, complete, and never
// changed afterwards; see sstable_format.h for the layout.
//
// Two ways in: `build_sstable` writes a file from a list of entries, and
// `SsTableBuilder` takes the entries one at a time (for callers that stream
// them from a memtable or a merge). Both produce the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "hasher.h"
#include "storage/sstable_format.h"
#include "util/file.h"

namespace nimbrook::storage {

// One table entry: an internal key and its stored value (an encoded FactValue).
using SsTableEntry = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

struct SsTableBuildResult {
  std::string path;
  std::uint64_t entry_count = 0;
};

// Writes a complete table file at `path` (created with mode 0666, truncating
// any existing file) from `entries`, which must be in ascending internal key
// order. Data blocks hold about `block_bytes` raw bytes (a block exceeds it
// only when a single entry does); the bloom filter covers every entry whose
// internal key decodes, at `bits_per_key`, hashed with `hasher`. The file's
// data is synced before returning (path, number of entries).
// On failure returns Io (or SstableFormat for an entry too large for one LZ4
// block); the partly written file is left in place and must not be opened.
[[nodiscard]] Result<SsTableBuildResult> build_sstable(const std::string& path,
                                                       std::span<const SsTableEntry> entries,
                                                       std::uint64_t block_bytes,
                                                       std::uint64_t bits_per_key,
                                                       const Hasher& hasher);

// The streaming form of `build_sstable`. Holds the current block, the index
// records and one 64-bit hash per entry for the bloom filter. `hasher` must
// outlive the builder. Not thread-safe. After any failure the builder is
// spent: drop it (the partial file stays on disk).
class SsTableBuilder {
 public:
  [[nodiscard]] static Result<SsTableBuilder> create(const std::string& path,
                                                     std::uint64_t block_bytes,
                                                     std::uint64_t bits_per_key,
                                                     const Hasher& hasher);
  SsTableBuilder(SsTableBuilder&&) noexcept = default;
  SsTableBuilder& operator=(SsTableBuilder&&) noexcept = default;
  SsTableBuilder(const SsTableBuilder&) = delete;
  SsTableBuilder& operator=(const SsTableBuilder&) = delete;

  // REQUIRES: `internal_key` sorts after every key added before.
  [[nodiscard]] Status add(std::span<const std::uint8_t> internal_key,
                           std::span<const std::uint8_t> value);
  // Writes the last block, the index, the bloom filter and the footer, then
  // syncs the file's data and closes it.
  [[nodiscard]] Result<SsTableBuildResult> finish();

 private:
  SsTableBuilder(util::File file, std::uint64_t block_bytes, std::uint64_t bits_per_key,
                 const Hasher& hasher);
  [[nodiscard]] Status write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Status flush_buffer();
  [[nodiscard]] Status finish_block();

  util::File file_;
  std::uint64_t block_bytes_;
  std::uint64_t bits_per_key_;
  const Hasher* hasher_;
  std::vector<std::uint8_t> buffer_;      // pending writes, at most one buffer's worth
  std::uint64_t written_ = 0;             // bytes handed to write(): the file position
  std::vector<std::uint8_t> block_;       // raw content of the current block
  std::vector<std::uint8_t> last_key_;    // internal key of the current block's last entry
  std::vector<std::uint8_t> compressed_;  // scratch for one stored block
  std::vector<IndexEntry> index_;
  std::vector<std::uint64_t> bloom_hashes_;  // hash64 of each decodable user key
  std::uint64_t entry_count_ = 0;
};

}  // namespace nimbrook::storage
