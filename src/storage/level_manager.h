// A shard's table files arranged in levels. Level 0 receives one file per
// memtable flush, in flush order, with overlapping key ranges; deeper levels
// receive compaction outputs and are kept sorted by their files' smallest
// keys. Reads consult every file of every level, so the levels decide how
// many files a read touches, never which versions it sees.
//
// Crash safety of compaction: `execute_compaction` writes and syncs its
// outputs, swaps them into the in-memory levels and hands back the names of
// the files it took out, but deletes nothing. The caller saves a manifest
// naming the new levels first and only then calls `remove_obsolete_files`;
// if that save fails, it keeps the names and deletes them after a later
// successful save. At every moment the manifest on disk names files that
// exist and together hold every entry.
//
// Not thread-safe: the shard guards its LevelManager with a readers-writer
// lock (write lock for add_l0_file and execute_compaction, read lock for
// everything else).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "hasher.h"
#include "storage/compaction_merge.h"
#include "storage/manifest.h"
#include "storage/sstable_reader.h"

namespace nimbrook::storage {

struct LevelFileInfo {
  // The file's name inside the shard directory: the last component of its
  // path, or empty when the path has none or it is not valid UTF-8.
  std::string file_name;
  // The user keys of the file's first and last entries. They are its
  // smallest and largest user keys unless keys hold 0x00 bytes, where
  // internal key order differs from user key order (see key_range.h).
  std::vector<std::uint8_t> min_key;
  std::vector<std::uint8_t> max_key;
  std::uint64_t file_size = 0;
};

struct LevelFile {
  LevelFileInfo info;
  SsTableReader reader;
};

// A compaction to run: every file of level `from` merges into level `to`.
struct CompactionPick {
  std::size_t from = 0;
  std::size_t to = 0;
  bool operator==(const CompactionPick&) const = default;
};

struct CompactionOutcome {
  std::uint64_t removed = 0;  // files taken out of level `from`
  std::uint64_t created = 0;  // output files added to level `to`
  // Every file taken out of the levels (from level `from` and the overlapping
  // ones of level `to`), still on disk. Delete them with
  // remove_obsolete_files once a manifest naming the new levels is saved.
  std::vector<std::string> obsolete_files;
};

class LevelManager {
 public:
  // `max_levels` empty levels. REQUIRES: max_levels >= 2. Level i >= 1 has
  // the budget level_base_bytes × level_multiplier^(i-1) (u64, wrapping);
  // compaction outputs are cut at `target_file_bytes`.
  LevelManager(std::string dir, std::uint64_t max_levels, std::uint64_t level_base_bytes,
               std::uint64_t level_multiplier, std::uint64_t target_file_bytes);

  LevelManager(LevelManager&&) noexcept = default;
  LevelManager& operator=(LevelManager&&) noexcept = default;

  // A manager with every reader appended to level 0 in the given order, each
  // described as add_l0_file does.
  static LevelManager from_sstables(std::string dir, std::vector<SsTableReader> readers,
                                    std::uint64_t max_levels, std::uint64_t level_base_bytes,
                                    std::uint64_t level_multiplier,
                                    std::uint64_t target_file_bytes);

  // Rebuilds the levels from the manifest's level lists, taking names, keys
  // and sizes from the records and opening one reader per file. Lists
  // beyond the last level are not dropped: their files join the last level,
  // in order, so that lowering compaction_max_levels never loses data. Fails
  // with ManifestFormat for a file name that is not a plain name or a file
  // that does not exist (the saved manifest never names a deleted file, see
  // above, so a missing one is damage), Io when a file's existence cannot
  // be determined, and the reader's error when a present file does not open.
  [[nodiscard]] static Result<LevelManager> from_manifest_levels(
      std::string dir, const std::vector<std::vector<ManifestLevelFile>>& level_files,
      std::uint64_t max_levels, std::uint64_t level_base_bytes, std::uint64_t level_multiplier,
      std::uint64_t target_file_bytes);

  // Appends a freshly flushed file at the end of level 0. Its size comes from
  // the file system (0 if unreadable) and its key range from
  // extract_key_range. Never fails.
  void add_l0_file(SsTableReader reader);
  // The same for a file whose writer knows its key range (`sorted_key_range`
  // of the entries written), so that the file need not be read back.
  void add_l0_file(SsTableReader reader,
                   std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> key_range);

  // Every file's name, level 0 first, each level in its order.
  std::vector<std::string> file_names() const;
  // The levels as the manifest records them (`level` = the list's index).
  std::vector<std::vector<ManifestLevelFile>> manifest_levels() const;
  const std::vector<std::vector<LevelFile>>& levels() const { return levels_; }
  const std::string& dir() const { return dir_; }

  // The byte budget of level i >= 1.
  std::uint64_t level_budget(std::size_t level) const;

  // The compaction the levels need, if any: (0, 1) when level 0 holds more
  // than `l0_threshold` files; otherwise the lowest level i >= 1 whose total
  // size exceeds its budget gives (i, i + 1). The deepest level is never a
  // source (with two levels only level 0 compacts).
  std::optional<CompactionPick> needs_compaction(std::uint64_t l0_threshold) const;

  // Merges every file of level `pick.from` and the files of level `pick.to`
  // whose key ranges overlap the input's into new files of level `pick.to`,
  // named "l<to>-<n>.sst" with n taken from `next_file_id` (advanced by one
  // per output; a number whose file already exists is skipped, so an output
  // never replaces a file). Every version of every key survives; only entries with an
  // identical internal key collapse, the one from the shallower level (or
  // the older level-0 file) winning. Outputs are cut once their entries
  // reach `target_file_bytes` (key + value + 16 bytes each), synced, and the
  // directory synced, before the levels change.
  // On failure (Io, SstableFormat, the readers' errors) the levels are
  // exactly as before; output files already written stay on disk in no
  // level, and the numbers they took stay taken. No file is deleted.
  [[nodiscard]] Result<CompactionOutcome> execute_compaction(CompactionPick pick,
                                                             std::uint64_t block_bytes,
                                                             std::uint64_t bits_per_key,
                                                             const Hasher& hasher,
                                                             std::uint64_t& next_file_id);

 private:
  // Merges the inputs of `pick` into `writer` reading one block per input at
  // a time; returns which files of level `pick.to` were inputs. None when an
  // input is not sound: then nothing written stays (see discard).
  [[nodiscard]] Result<std::optional<std::vector<bool>>> merge_streaming(
      CompactionPick pick, CompactionOutputWriter& writer) const;
  // The same by reading every input entry into memory and sorting them; the
  // inputs' read errors end it.
  [[nodiscard]] Result<std::vector<bool>> merge_by_sorting(CompactionPick pick,
                                                           CompactionOutputWriter& writer) const;
  // Opens the written files and swaps them in for the inputs.
  [[nodiscard]] Result<CompactionOutcome> install_outputs(CompactionPick pick,
                                                          const std::vector<bool>& overlapping,
                                                          std::vector<CompactionOutput> outputs);

  std::string dir_;
  std::vector<std::vector<LevelFile>> levels_;
  std::uint64_t level_base_bytes_;
  std::uint64_t level_multiplier_;
  std::uint64_t target_file_bytes_;
};

// (smallest user key, largest user key) of entries in internal key order,
// given the internal keys of the first and the last: their user keys, empty
// where one does not decode. For the entries of a table file this is what
// extract_key_range reads back from it.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> sorted_key_range(
    std::span<const std::uint8_t> first_internal_key,
    std::span<const std::uint8_t> last_internal_key);

// (smallest user key, largest user key) of a table file, read from its first
// and last entries. Both are empty when the file has no entries or cannot be
// read; a side whose internal key does not decode is empty. Never fails.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> extract_key_range(
    const SsTableReader& reader);

// Succeeds when the table file at `path`, which a manifest names, exists;
// ManifestFormat naming the path when it does not, Io when that cannot be
// determined.
[[nodiscard]] Status require_named_table(const std::string& path);

// Whether `name` has the form of a table file name: "l<level>-<number>.sst".
bool is_table_file_name(std::string_view name);

// Deletes every file of `dir` whose name has the table file form and is not
// in `named`: tables a crash left behind between writing them and saving a
// manifest that names them (their writes are still in the log or in the
// named tables). Io when the directory cannot be listed; a file that cannot
// be deleted is logged and left.
[[nodiscard]] Status remove_unnamed_table_files(const std::string& dir,
                                                const std::vector<std::string>& named);

// Deletes the named files of `dir`. Call only after a manifest that no longer
// names them is saved. A file that cannot be deleted is logged and left.
void remove_obsolete_files(const std::string& dir, const std::vector<std::string>& names);

}  // namespace nimbrook::storage
