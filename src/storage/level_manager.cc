/*
 * Keeps a shard's table files in levels and compacts one level into the next. Files enter the
 * levels from manifest records or, after a flush, at the end of level 0. needs_compaction weighs
 * level 0's file count and deeper levels' total sizes against their limits to pick a source and a
 * target. execute_compaction merges them through one CompactionOutputWriter, first with streaming
 * cursors and, when an input proves unsound, by reading and sorting every entry. install_outputs
 * then opens the written files, swaps them into the levels and returns the replaced names, which
 * the caller deletes once a manifest is saved.
 */
#include "storage/level_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <string_view>
#include <type_traits>

#include "ledger/internal_key.h"
#include "storage/compaction_merge.h"
#include "util/file.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/utf8.h"

namespace nimbrook::storage {
namespace {

using KeyBytes = std::vector<std::uint8_t>;

// Size from stat; a file that cannot be stat'ed counts as 0, so describing a file never fails on
// it.
std::uint64_t file_size_or_zero(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Text after the last slash: "dir/l0-3.sst" gives "l0-3.sst", while "dir/", ".", ".." and names
// that are not valid UTF-8 give an empty name.
std::string last_path_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || !util::is_valid_utf8(name)) return {};
  return name;
}

// The user key of an internal key, or empty when it does not decode.
KeyBytes user_key_or_empty(std::span<const std::uint8_t> internal_key) {
  // Any decode failure maps to an empty key, the same value an empty user key yields.
  Result<ledger::DecodedInternalKey> decoded = ledger::decode_internal_key(internal_key);
  if (!decoded) return {};
  return KeyBytes(decoded->user_key.begin(), decoded->user_key.end());
}

// Key range of a run of entries in internal key order (both empty for none).
std::pair<KeyBytes, KeyBytes> range_of_sorted(std::span<const SsTableEntry> entries) {
  // Only the first and last entries are decoded, so the run must already be in internal key order.
  if (entries.empty()) return {};
  return sorted_key_range(entries.front().first, entries.back().first);
}

bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Reads the whole file through extract_key_range to learn its range; the second add_l0_file
// overload avoids that read.
LevelFile describe(SsTableReader reader) {
  LevelFileInfo info;
  info.file_name = last_path_component(reader.path());
  info.file_size = file_size_or_zero(reader.path());
  std::tie(info.min_key, info.max_key) = extract_key_range(reader);
  return LevelFile{std::move(info), std::move(reader)};
}

// On a read error `out` is left unchanged and the error is returned; otherwise the file's entries
// are moved onto its end.
Status append_entries(const SsTableReader& reader, std::vector<SsTableEntry>& out) {
  std::vector<SsTableEntry> entries = NB_TRY(reader.iter_all_entries());
  out.insert(out.end(), std::make_move_iterator(entries.begin()),
             std::make_move_iterator(entries.end()));
  return {};
}

}  // namespace

std::pair<KeyBytes, KeyBytes> sorted_key_range(std::span<const std::uint8_t> first_internal_key,
                                         std::span<const std::uint8_t> last_internal_key) {
  return {user_key_or_empty(first_internal_key), user_key_or_empty(last_internal_key)};
}

std::pair<KeyBytes, KeyBytes> extract_key_range(const SsTableReader& reader) {
  // A file without index entries counts as empty and is not read; on a read error both sides are
  // empty. Every entry is read into memory to reach the first and the last.
  if (reader.index().empty()) return {};
  Result<std::vector<SsTableEntry>> entries = reader.iter_all_entries();
  if (!entries) return {};
  return range_of_sorted(*entries);
}

LevelManager::LevelManager(std::string dir, std::uint64_t max_levels,
                           std::uint64_t level_base_bytes, std::uint64_t level_multiplier,
                           std::uint64_t target_file_bytes)
    : dir_(std::move(dir)),
      levels_(max_levels),
      level_base_bytes_(level_base_bytes),
      level_multiplier_(level_multiplier),
      target_file_bytes_(target_file_bytes) {
  // levels_ already holds max_levels empty vectors; the assertion is checked only in builds
  // without NDEBUG.
  assert(max_levels >= 2 && "the configuration guarantees at least two levels");
}

LevelManager LevelManager::from_sstables(std::string dir, std::vector<SsTableReader> readers,
                                         std::uint64_t max_levels,
                                         std::uint64_t level_base_bytes,
                                         std::uint64_t level_multiplier,
                                         std::uint64_t target_file_bytes) {
  LevelManager manager(std::move(dir), max_levels, level_base_bytes, level_multiplier,
                       target_file_bytes);
  for (SsTableReader& reader : readers) manager.add_l0_file(std::move(reader));
  return manager;
}

Result<LevelManager> LevelManager::from_manifest_levels(
    std::string dir, const std::vector<std::vector<ManifestLevelFile>>& level_files,
    std::uint64_t max_levels, std::uint64_t level_base_bytes, std::uint64_t level_multiplier,
    std::uint64_t target_file_bytes) {
  LevelManager manager(std::move(dir), max_levels, level_base_bytes, level_multiplier,
                       target_file_bytes);
  // std::min folds lists past the last level into it: with three levels, lists 2, 3 and 4 all
  // append to level 2, in list order.
  const std::size_t last = manager.levels_.size() - 1;
  for (std::size_t i = 0; i < level_files.size(); ++i) {
    std::vector<LevelFile>& level = manager.levels_[std::min(i, last)];
    for (const ManifestLevelFile& record : level_files[i]) {
      // The name is checked before it is joined to dir_, and the error quotes it as a JSON string.
      if (!is_plain_file_name(record.file_name)) {
        std::string quoted;
        util::append_json_string(quoted, record.file_name);
        return fail(NimbrookError::manifest_format("invalid file name in manifest: " + quoted));
      }
      const std::string path = util::join_path(manager.dir_, record.file_name);
      // Existence is checked before opening, so a missing file yields ManifestFormat and not
      // whatever error the reader's open would give.
      NB_TRY(require_named_table(path));
      SsTableReader reader = NB_TRY(SsTableReader::open(path));
      // Keys and size come from the record, not from the file, so reopening reads no entries.
      level.push_back(LevelFile{
          LevelFileInfo{record.file_name, record.min_key, record.max_key, record.file_size},
          std::move(reader)});
    }
  }
  return manager;
}

void LevelManager::add_l0_file(SsTableReader reader) {
  levels_[0].push_back(describe(std::move(reader)));
}

void LevelManager::add_l0_file(SsTableReader reader, std::pair<KeyBytes, KeyBytes> key_range) {
  LevelFileInfo info;
  info.file_name = last_path_component(reader.path());
  info.file_size = file_size_or_zero(reader.path());
  // The given range is stored as it is; the file is not read.
  std::tie(info.min_key, info.max_key) = std::move(key_range);
  levels_[0].push_back(LevelFile{std::move(info), std::move(reader)});
}

std::vector<std::string> LevelManager::file_names() const {
  std::vector<std::string> names;
  for (const auto& level : levels_) {
    for (const LevelFile& file : level) names.push_back(file.info.file_name);
  }
  return names;
}

std::vector<std::vector<ManifestLevelFile>> LevelManager::manifest_levels() const {
  std::vector<std::vector<ManifestLevelFile>> out(levels_.size());
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    for (const LevelFile& file : levels_[i]) {
      out[i].push_back(ManifestLevelFile{file.info.file_name, i, file.info.min_key,
                                         file.info.max_key, file.info.file_size});
    }
  }
  return out;
}

std::uint64_t LevelManager::level_budget(std::size_t level) const {
  std::uint64_t budget = level_base_bytes_;
  // Level 0 and level 1 both get the base. With base 64 and multiplier 10, level 3 gets 64 × 10 ×
  // 10 = 6400.
  for (std::size_t i = 1; i < level; ++i) budget *= level_multiplier_;  // wraps by design
  return budget;
}

std::optional<CompactionPick> LevelManager::needs_compaction(std::uint64_t l0_threshold) const {
  // Level 0 is judged by file count alone and takes precedence over every deeper level.
  if (levels_[0].size() > l0_threshold) return CompactionPick{0, 1};
  const std::size_t max_levels = levels_.size();
  // The deepest level is never a source: with 2 levels last is 1 and the loop is empty; with 4
  // levels it checks levels 1 and 2.
  const std::size_t last = max_levels >= 3 ? max_levels - 1 : 1;
  for (std::size_t i = 1; i < last; ++i) {
    std::uint64_t total = 0;
    for (const LevelFile& file : levels_[i]) total += file.info.file_size;
    // Strictly greater: a level exactly at its budget does not compact, and the lowest level over
    // budget wins.
    if (total > level_budget(i)) return CompactionPick{i, i + 1};
  }
  return std::nullopt;
}

Result<CompactionOutcome> LevelManager::execute_compaction(CompactionPick pick,
                                                           std::uint64_t block_bytes,
                                                           std::uint64_t bits_per_key,
                                                           const Hasher& hasher,
                                                           std::uint64_t& next_file_id) {
  assert(pick.from < pick.to && pick.to < levels_.size());
  // One writer serves both merge attempts and takes output numbers from next_file_id by reference.
  CompactionOutputWriter writer(dir_, pick.to, target_file_bytes_, block_bytes, bits_per_key,
                                hasher, next_file_id);
  // Both merges pick the same inputs and write the same files. The streaming
  // one needs sound inputs; when one turns out not to be, it hands back what
  // it wrote, and the merge by sorting runs (and meets the inputs' errors).
  std::optional<std::vector<bool>> overlapping = NB_TRY(merge_streaming(pick, writer));
  // No value means the streaming merge stopped on an unsound input; its real errors have already
  // returned through NB_TRY above.
  if (!overlapping) overlapping = NB_TRY(merge_by_sorting(pick, writer));
  std::vector<CompactionOutput> outputs = NB_TRY(writer.finish());
  return install_outputs(pick, *overlapping, std::move(outputs));
}

Result<std::optional<std::vector<bool>>> LevelManager::merge_streaming(
    CompactionPick pick, CompactionOutputWriter& writer) const {
  const std::vector<LevelFile>& from = levels_[pick.from];
  const std::vector<LevelFile>& to = levels_[pick.to];
  // Every file of both levels is checked before anything is written, even target files that will
  // not become inputs.
  for (const auto* level : {&from, &to}) {
    for (const LevelFile& file : *level) {
      if (!file.reader.index_ascending()) return std::optional<std::vector<bool>>{};
    }
  }
  // 1-2. The source level's key range, from its files' ends.
  std::vector<SsTableCursor> cursors;
  bool has_entries = false;
  std::pair<KeyBytes, KeyBytes> range;
  for (const LevelFile& file : from) {
    cursors.emplace_back(file.reader);
    const SsTableCursor& cursor = cursors.back();
    // An unsound source stops the merge before anything is written.
    if (!cursor.sound()) return std::optional<std::vector<bool>>{};
    if (!cursor.valid()) continue;
    // In a sound file user keys never decrease: the first entry holds the
    // smallest user key and the last index key the largest.
    KeyBytes low = user_key_or_empty(cursor.entry().key);
    KeyBytes high = user_key_or_empty(file.reader.index().back().last_key);
    // has_entries lets the first non-empty file set both ends; later files only widen them.
    if (!has_entries || bytes_less(low, range.first)) range.first = std::move(low);
    if (!has_entries || bytes_less(range.second, high)) range.second = std::move(high);
    has_entries = true;
  }
  // 3. The overlapping target files, merged after the source files.
  std::vector<bool> overlapping(to.size(), false);
  if (has_entries) {
    for (std::size_t i = 0; i < to.size(); ++i) {
      const LevelFileInfo& info = to[i].info;
      // Inclusive overlap: with source range [c, f], a target file spanning [f, k] is an input,
      // while one spanning [g, k] is not.
      if (!bytes_less(range.second, info.min_key) && !bytes_less(info.max_key, range.first)) {
        overlapping[i] = true;
        cursors.emplace_back(to[i].reader);
      }
    }
  }
  // 4-6. Merge, keeping the first of identical internal keys, and write.
  MergingCursor merged(std::move(cursors));
  KeyBytes previous;
  bool first = true;
  for (; merged.valid(); merged.next()) {
    const BlockEntry& entry = merged.entry();
    // Only a key equal to the one just written is skipped, so the first of each adjacent run of
    // identical internal keys is written.
    if (!first && std::ranges::equal(entry.key, previous)) continue;
    first = false;
    previous.assign(entry.key.begin(), entry.key.end());
    NB_TRY(writer.add(entry.key, entry.value));
  }
  // Soundness is known only after the merge has run, so outputs already added are discarded and
  // the caller merges again by sorting.
  if (!merged.sound()) {
    writer.discard();
    return std::optional<std::vector<bool>>{};
  }
  return std::optional<std::vector<bool>>{std::move(overlapping)};
}

Result<std::vector<bool>> LevelManager::merge_by_sorting(CompactionPick pick,
                                                         CompactionOutputWriter& writer) const {
  const std::vector<LevelFile>& from = levels_[pick.from];
  const std::vector<LevelFile>& to = levels_[pick.to];

  // 1-2. The source level's entries, in level order, and their key range.
  std::vector<SsTableEntry> entries;
  // Source entries go in first, file by file in level order; a read error ends the compaction.
  for (const LevelFile& file : from) NB_TRY(append_entries(file.reader, entries));
  std::optional<std::span<const std::uint8_t>> lo;
  std::optional<std::span<const std::uint8_t>> hi;
  for (const SsTableEntry& entry : entries) {
    // Entries whose key does not decode are left out of the range but are still merged and
    // written.
    Result<ledger::DecodedInternalKey> decoded = ledger::decode_internal_key(entry.first);
    if (!decoded) continue;
    if (!lo || bytes_less(decoded->user_key, *lo)) lo = decoded->user_key;
    if (!hi || bytes_less(*hi, decoded->user_key)) hi = decoded->user_key;
  }

  // 3. The target files whose range meets the input's; their entries follow
  // the source entries so that the stable sort below keeps the source first.
  std::vector<bool> overlapping(to.size(), false);
  // lo stays empty when no source key decodes, and then no target file is read.
  if (lo) {
    for (std::size_t i = 0; i < to.size(); ++i) {
      const LevelFileInfo& info = to[i].info;
      if (!bytes_less(*hi, info.min_key) && !bytes_less(info.max_key, *lo)) {
        overlapping[i] = true;
        NB_TRY(append_entries(to[i].reader, entries));
      }
    }
  }

  // 4-5. Merge: order by internal key; of identical internal keys keep the
  // first. Nothing else is dropped: every version of every key survives.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SsTableEntry& a, const SsTableEntry& b) { return a.first < b.first; });
  // stable_sort kept insertion order among equal keys, so std::unique keeps the source's entry:
  // source X=a and target X=b sort to [X=a, X=b], and only X=a is written.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const SsTableEntry& a, const SsTableEntry& b) {
                              return a.first == b.first;
                            }),
                entries.end());

  // 6. Cut and write the outputs.
  for (const SsTableEntry& entry : entries) NB_TRY(writer.add(entry.first, entry.second));
  return overlapping;
}

Result<CompactionOutcome> LevelManager::install_outputs(CompactionPick pick,
                                                        const std::vector<bool>& overlapping,
                                                        std::vector<CompactionOutput> outputs) {
  std::vector<LevelFile>& from = levels_[pick.from];
  std::vector<LevelFile>& to = levels_[pick.to];

  // 7-8. Make the outputs durable and open them before the levels change.
  NB_TRY(util::sync_dir(dir_));
  // Every output is opened before any level is touched, so a file that fails to open returns an
  // error and leaves the levels unchanged.
  std::vector<LevelFile> added;
  added.reserve(outputs.size());
  for (CompactionOutput& output : outputs) {
    const std::string path = util::join_path(dir_, output.name);
    SsTableReader reader = NB_TRY(SsTableReader::open(path));
    // The key range comes from the entries just written, exactly what
    // extract_key_range would read back from the file.
    added.push_back(LevelFile{LevelFileInfo{output.name, std::move(output.min_key),
                                            std::move(output.max_key), file_size_or_zero(path)},
                              std::move(reader)});
  }

  // 9-10. Swap. Everything it needs is allocated first: from the first
  // change of a level on, nothing can fail. The replaced files stay on disk
  // until the caller has saved a manifest without them.
  CompactionOutcome outcome;
  // The outcome is filled before any level changes, so a failing allocation here leaves the levels
  // as they were.
  outcome.removed = from.size();
  outcome.created = added.size();
  for (const LevelFile& file : from) outcome.obsolete_files.push_back(file.info.file_name);
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (overlapping[i]) outcome.obsolete_files.push_back(to[i].info.file_name);
  }
  std::vector<LevelFile> kept;
  // Reserving up front lets every push_back below move without allocating.
  kept.reserve(to.size() + added.size());
  static_assert(std::is_nothrow_move_constructible_v<LevelFile>);
  from.clear();
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (!overlapping[i]) kept.push_back(std::move(to[i]));
  }
  for (LevelFile& file : added) kept.push_back(std::move(file));
  // Level `to` is at least 1: keep it ordered by smallest key.
  std::stable_sort(kept.begin(), kept.end(), [](const LevelFile& a, const LevelFile& b) {
    // Compares min_key bytes lexicographically. The sort is stable, so files with equal smallest
    // keys keep their order in kept: surviving target files before new outputs.
    return a.info.min_key < b.info.min_key;
  });
  to = std::move(kept);
  return outcome;
}

Status require_named_table(const std::string& path) {
  if (NB_TRY(util::path_exists(path))) return {};
  return fail(NimbrookError::manifest_format("table file " + path +
                                             " named by the manifest is missing"));
}

bool is_table_file_name(std::string_view name) {
  // l<level>-<number>.sst, both numbers in decimal.
  const auto digits = [&](std::size_t& at) {
    const std::size_t start = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    return at > start;
  };
  std::size_t at = 1;
  if (name.empty() || name[0] != 'l' || !digits(at)) return false;
  if (at >= name.size() || name[at] != '-') return false;
  ++at;
  // The rest must be exactly ".sst": "l1-42.sst" passes, while "l-42.sst", "l1-.sst" and
  // "l1-42.sst.tmp" do not.
  return digits(at) && name.substr(at) == ".sst";
}

Status remove_unnamed_table_files(const std::string& dir, const std::vector<std::string>& named) {
  for (const std::string& name : NB_TRY(util::list_dir(dir))) {
    // Names without the table form, and tables in `named`, are never touched.
    if (!is_table_file_name(name) || std::find(named.begin(), named.end(), name) != named.end()) {
      continue;
    }
    const std::string path = util::join_path(dir, name);
    // A failed delete is logged and skipped, so one stuck file does not stop the sweep; only
    // listing the directory can fail the call.
    if (Status removed = util::remove_file(path); !removed) {
      util::log(util::LogLevel::Warn,
                "could not delete unnamed table file: " + removed.error().to_string());
      continue;
    }
    util::log(util::LogLevel::Info, "deleted table file " + path + ", which no manifest names");
  }
  return {};
}

void remove_obsolete_files(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // Names that fail is_plain_file_name are skipped without a log.
    if (!is_plain_file_name(name)) continue;
    Status removed = util::remove_file(util::join_path(dir, name));
    if (!removed) {
      util::log(util::LogLevel::Warn,
                "could not delete obsolete table file: " + removed.error().to_string());
    }
  }
}

}  // namespace nimbrook::storage
