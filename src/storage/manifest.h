// The manifest: the one durable record of each shard's table files, log file
// and commit-timestamp watermark, and of the number the next table file gets.
// It is the pretty-printed JSON document "MANIFEST.json" in the database
// root, replaced atomically on every save through "MANIFEST.json.tmp". The
// layout is documented in docs/formats/manifest.md.
//
// A `Manifest` is not thread-safe: the database shares one behind one mutex
// and every access to `state()` and every save happens under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace nimbrook::storage {

inline constexpr std::string_view kManifestFileName = "MANIFEST.json";
// Suffix of the sibling file a save writes before renaming it into place.
inline constexpr std::string_view kManifestTmpSuffix = ".tmp";
inline constexpr std::uint32_t kManifestVersion = 1;

// One table file of a level as the manifest records it.
struct ManifestLevelFile {
  std::string file_name;  // a single name inside the shard directory
  std::uint64_t level = 0;  // informational; the list a file is in decides
  std::vector<std::uint8_t> min_key;
  std::vector<std::uint8_t> max_key;
  std::uint64_t file_size = 0;

  bool operator==(const ManifestLevelFile&) const = default;
};

struct ManifestShardState {
  std::uint64_t shard_id = 0;
  std::string wal_file;
  // Every table file of the shard, level 0 first, each level in its order.
  std::vector<std::string> l0_files;
  // One list per level, level 0 first; absent until the shard first
  // persists its levels.
  std::optional<std::vector<std::vector<ManifestLevelFile>>> level_files;
  std::uint64_t commit_ts_high_watermark = 0;

  bool operator==(const ManifestShardState&) const = default;
};

struct ManifestState {
  std::uint32_t version = kManifestVersion;
  std::uint64_t next_file_id = 1;
  std::vector<ManifestShardState> shards;

  // Version 1, next_file_id 1, and for each shard i: shard_id i, wal_file
  // "shard-<i>.wal", no table files, level_files absent, watermark 0.
  static ManifestState default_for(std::uint64_t shard_count);

  bool operator==(const ManifestState&) const = default;
};

// The pretty JSON document of `state` (two-space indent, keys in field
// order, byte strings as arrays of numbers, no final newline).
std::string encode_manifest(const ManifestState& state);

// Reads a manifest document. Each record may be an object (keys in any
// order, unknown keys skipped, a known key twice is an error) or an array of
// its field values in field order; `level_files` may be missing or null.
// Syntax and shape errors are Json errors. A shard record whose `shard_id`
// is not its position fails with ManifestFormat, and so does a file name
// (`wal_file`, `l0_files`, `file_name`) that is not a single path component,
// or is "." or "..": the engine touches no file outside its shard
// directories.
[[nodiscard]] Result<ManifestState> decode_manifest(std::string_view text);

// Whether the record's two lists of table files (`l0_files`, and
// `level_files` when present) name the same files. A shard saves both from
// its levels at once, so a record where they differ was not written whole by
// this engine and cannot be trusted to name every table file of its shard.
bool table_lists_agree(const ManifestShardState& record);

// True when `name` is a single path component that names a file inside a
// directory: not empty, not "." or "..", and without '/' or NUL.
bool is_plain_file_name(std::string_view name);

class Manifest {
 public:
  // Creates `root` (and missing parents) if needed, then loads
  // "MANIFEST.json", or, when it does not exist, saves and returns the
  // default state for `shard_count` shards. Only a missing file counts as
  // absent: any other failure to inspect it is an Io error, so an unreadable
  // manifest is never replaced by a default. A malformed file fails with
  // Json (or ManifestFormat, see decode_manifest), the text beginning with
  // the file's path, and is left untouched. The
  // stored state is taken as it is; `shard_count` is not compared with it.
  [[nodiscard]] static Result<Manifest> load_or_create(const std::string& root,
                                                       std::uint64_t shard_count);

  // Writes the whole state atomically: the document goes to
  // "MANIFEST.json.tmp", is synced, renamed over "MANIFEST.json", and the
  // directory is synced. On failure (Io) the previous file is intact.
  [[nodiscard]] Status save() const;

  const std::string& path() const { return path_; }
  ManifestState& state() { return state_; }
  const ManifestState& state() const { return state_; }

 private:
  Manifest(std::string path, ManifestState state)
      : path_(std::move(path)), state_(std::move(state)) {}

  std::string path_;
  ManifestState state_;
};

}  // namespace nimbrook::storage
