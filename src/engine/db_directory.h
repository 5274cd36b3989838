// The layout of a database directory, and the checks that it agrees with
// its manifest before any shard opens: "MANIFEST.json" at the root and one
// directory "shard-<n>" per shard. A directory that lost a piece is refused
// with a clear error rather than opened with that piece silently empty.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "storage/manifest.h"

namespace nimbrook::engine {

// `path` made absolute: itself when it begins with '/', else the working
// directory of this call joined with it. A database resolves its root once
// at open, so that a later change of directory neither moves its files nor
// lets it write into another database of the same relative name. Io when
// the working directory cannot be read (it was removed, say).
[[nodiscard]] Result<std::string> absolute_path(const std::string& path);

// Descriptors an open database may need beyond one log per shard: the
// directory lock, table files being written or read, the manifest, and
// whatever else the host process holds.
inline constexpr std::uint64_t kSpareDescriptors = 64;

// Fails with InvalidConfig, naming the limit, when the process may not hold
// one log descriptor per shard plus kSpareDescriptors (RLIMIT_NOFILE). Run
// before anything is created: an open that ran out of descriptors half way
// would leave a database with more shards than this process can ever open.
[[nodiscard]] Status check_open_file_limit(std::uint64_t shard_count);

// "shard-" followed by the shard number in decimal.
std::string shard_dir_name(std::uint64_t shard_id);

// Run before the manifest is loaded or created. Fails with ManifestFormat
// when "MANIFEST.json" is missing while the root holds a shard directory:
// the manifest is written before any shard directory exists and never
// removed, so its absence then is damage, and a new empty manifest would
// hide every table file. Io when the root cannot be inspected.
[[nodiscard]] Status refuse_lost_manifest(const std::string& root);

// Fails with ManifestFormat naming the first shard directory of `state`
// that is missing. The one exception is a first open that stopped before it
// had created every shard directory: the manifest is still the default
// state and no shard directory holds a table file or a non-empty log; the
// shard open creates the missing ones then. Io when a path cannot be
// inspected.
[[nodiscard]] Status check_shard_directories(const std::string& root,
                                             const storage::ManifestState& state);

// Creates every missing shard directory of a database of `shard_count`
// shards and makes their names durable. The open runs it before it starts
// the first shard: a shard that has run saves the manifest as it stops, so
// an open that failed after starting one must not leave a later shard's
// directory uncreated (check_shard_directories would then refuse every
// later open). Io when a directory cannot be created.
[[nodiscard]] Status create_shard_dirs(const std::string& root, std::uint64_t shard_count);

}  // namespace nimbrook::engine
