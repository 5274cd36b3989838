/*
 * Runs the directory checks that come before any shard opens, and creates the shard directories.
 * The root is made absolute first. The file limit is checked before anything is created.
 * refuse_lost_manifest runs before the manifest is loaded, so a missing manifest cannot be
 * replaced by an empty one. check_shard_directories then compares the loaded state with the disk,
 * and create_shard_dirs fills in the missing directories before the first shard starts.
 */
#include "engine/db_directory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "storage/level_manager.h"
#include "util/file.h"

namespace nimbrook::engine {
namespace {

constexpr std::string_view kShardDirPrefix = "shard-";

// A name counts only when "shard-" is followed by one or more characters and each of them is a
// decimal digit: "shard-7" counts, but "shard-" and "shard-7a" do not.
bool is_shard_dir_name(std::string_view name) {
  if (!name.starts_with(kShardDirPrefix) || name.size() == kShardDirPrefix.size()) return false;
  return std::all_of(name.begin() + kShardDirPrefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Compares the state with a fresh default for the same shard count, so that it equals a manifest
// no shard has changed yet.
bool is_default_state(const storage::ManifestState& state) {
  const storage::ManifestState fresh = storage::ManifestState::default_for(state.shards.size());
  return state.next_file_id == fresh.next_file_id && state.shards == fresh.shards;
}

// Whether the shard directory holds a table file or a non-empty log.
Result<bool> holds_data(const std::string& dir, const storage::ManifestShardState& record) {
  // Returns at the first table file or non-empty log. A zero-length log, as left by an interrupted
  // first open, is not counted as data.
  for (const std::string& name : NB_TRY(util::list_dir(dir))) {
    if (storage::is_table_file_name(name)) return true;
    if (name == record.wal_file) {
      util::File log = NB_TRY(util::File::open_read(util::join_path(dir, name)));
      if (NB_TRY(log.size()) != 0) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> absolute_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  // getcwd fails with ERANGE while the buffer is too short, so the buffer grows from 256 to 512 to
  // 1024 bytes and so on until the path fits.
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return fail(NimbrookError::os_error(errno, "getcwd"));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the string at the terminator that getcwd wrote.
  cwd.resize(std::char_traits<char>::length(cwd.data()));
  return util::join_path(cwd, path);
}

Status check_open_file_limit(std::uint64_t shard_count) {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(NimbrookError::os_error(errno, "getrlimit"));
  }
  if (limit.rlim_cur == RLIM_INFINITY) return {};
  // For example, 1000 shards need 1064 descriptors, so a soft limit of 1024 refuses the open.
  const std::uint64_t needed = shard_count + kSpareDescriptors;
  if (needed <= limit.rlim_cur) return {};
  return fail(NimbrookError::invalid_config(
      "shard_count " + std::to_string(shard_count) + " needs " + std::to_string(needed) +
      " open files, more than the process may open (RLIMIT_NOFILE " +
      std::to_string(limit.rlim_cur) + ")"));
}

std::string shard_dir_name(std::uint64_t shard_id) {
  return std::string(kShardDirPrefix) + std::to_string(shard_id);
}

Status refuse_lost_manifest(const std::string& root) {
  const std::string manifest = util::join_path(root, std::string(storage::kManifestFileName));
  if (NB_TRY(util::path_exists(manifest))) return {};
  std::vector<std::string> shard_dirs = NB_TRY(util::list_dir(root));
  std::erase_if(shard_dirs, [](const std::string& name) { return !is_shard_dir_name(name); });
  if (shard_dirs.empty()) return {};
  // The error names the smallest directory by string order, so the message is the same on every
  // run. "shard-10" sorts before "shard-2".
  std::sort(shard_dirs.begin(), shard_dirs.end());
  return fail(NimbrookError::manifest_format(manifest + " is missing while the directory holds " +
                                             shard_dirs.front() +
                                             "; the database is not opened as an empty one"));
}

Status check_shard_directories(const std::string& root, const storage::ManifestState& state) {
  std::optional<std::string> missing;
  bool any_data = false;
  for (std::size_t i = 0; i < state.shards.size(); ++i) {
    const std::string dir = util::join_path(root, shard_dir_name(i));
    if (!NB_TRY(util::path_exists(dir))) {
      // Only the first missing directory is kept for the message. The loop still goes on, so that
      // data in a later directory is seen.
      if (!missing) missing = dir;
      continue;
    }
    // Once any data has been found, the remaining directories are not listed again.
    if (!any_data) any_data = NB_TRY(holds_data(dir, state.shards[i]));
  }
  if (!missing || (is_default_state(state) && !any_data)) return {};
  return fail(NimbrookError::manifest_format("shard directory " + *missing +
                                             " of the manifest is missing"));
}

Status create_shard_dirs(const std::string& root, std::uint64_t shard_count) {
  bool created = false;
  for (std::uint64_t i = 0; i < shard_count; ++i) {
    const std::string dir = util::join_path(root, shard_dir_name(i));
    if (NB_TRY(util::path_exists(dir))) continue;
    NB_TRY(util::create_dirs(dir));
    created = true;
  }
  // The root is synced only when a directory was created here, so an open that finds every
  // directory present does no sync.
  return created ? util::sync_dir(root) : Status{};
}

}  // namespace nimbrook::engine
