// The two halves of a compaction's streaming merge: `MergingCursor` reads
// several table files as one sequence in internal key order, and
// `CompactionOutputWriter` cuts a sequence of entries into output files. The
// merge holds one block per input in memory instead of every entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "hasher.h"
#include "storage/sstable_builder.h"
#include "storage/sstable_cursor.h"

namespace nimbrook::storage {

// Merges cursors by internal key. Among entries with equal keys, the one of
// the cursor given first comes first. Not thread-safe.
class MergingCursor {
 public:
  explicit MergingCursor(std::vector<SsTableCursor> cursors);

  // On an entry. False at the end of every input, and once an input met a
  // block that is not sound (then `sound()` is false too).
  bool valid() const { return !heap_.empty() && sound_; }
  bool sound() const { return sound_; }
  const BlockEntry& entry() const { return cursors_[heap_.front()].entry(); }
  void next();

 private:
  bool after(std::size_t a, std::size_t b) const;

  std::vector<SsTableCursor> cursors_;
  std::vector<std::size_t> heap_;  // indices into cursors_, smallest entry at the front
  bool sound_ = true;
};

// One file written by a compaction: its name in the shard directory and the
// user keys of its first and last entries (empty where one does not decode).
struct CompactionOutput {
  std::string name;
  std::vector<std::uint8_t> min_key;
  std::vector<std::uint8_t> max_key;
};

// Writes entries given in ascending internal key order into files named
// "l<level>-<n>.sst", n taken from `next_file_id` (advanced by one per file;
// a number whose file exists already is skipped, so that an output never
// replaces a file). A file is cut once its entries reach `target_file_bytes`
// (key + value + 16 bytes each), or after the last entry. Not thread-safe.
class CompactionOutputWriter {
 public:
  CompactionOutputWriter(std::string dir, std::size_t level, std::uint64_t target_file_bytes,
                         std::uint64_t block_bytes, std::uint64_t bits_per_key,
                         const Hasher& hasher, std::uint64_t& next_file_id);

  // Io (or SstableFormat) on a failed write: the writer is then spent; the
  // files written so far stay on disk and their numbers stay taken.
  [[nodiscard]] Status add(std::span<const std::uint8_t> internal_key,
                           std::span<const std::uint8_t> value);
  // Completes the last file; returns every file written, in order.
  [[nodiscard]] Result<std::vector<CompactionOutput>> finish();
  // Deletes every file written or begun and hands their numbers back, as if
  // the writer had never run.
  void discard();

 private:
  [[nodiscard]] Status finish_output();

  std::string dir_;
  std::size_t level_;
  std::uint64_t target_file_bytes_;
  std::uint64_t block_bytes_;
  std::uint64_t bits_per_key_;
  const Hasher* hasher_;
  std::uint64_t* next_file_id_;
  std::uint64_t first_file_id_;
  std::optional<SsTableBuilder> builder_;
  std::uint64_t running_ = 0;
  std::vector<std::uint8_t> first_key_;
  std::vector<std::uint8_t> last_key_;
  std::vector<CompactionOutput> outputs_;
  std::vector<std::string> begun_;  // names of every file created, for discard
};

}  // namespace nimbrook::storage
