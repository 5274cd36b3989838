/*
 * Converts a `ManifestState` to and from its JSON text and keeps it in a file. Encoding walks
 * state, shards and level files with a `JsonWriter`, writing keys in the same order as the field
 * arrays that reading uses for the array form of a record. Decoding parses the text and reads each
 * record through `NamedFields` over `JsonRecord`. Only once the whole state has been read does it
 * check that shard ids match their positions and that every file name is plain.
 * `Manifest::load_or_create` either saves a default file or decodes the existing one, and `save`
 * rewrites the whole document atomically.
 */
#include "storage/manifest.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <span>

#include "util/file.h"
#include "util/json_reader.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace nimbrook::storage {

using util::Json;
using util::JsonRecord;
using util::JsonWriter;

// ---------------------------------------------------------------------------
// Writing

namespace {

// Keys follow `kLevelFileFields` order, so the written object also matches the positional array
// form the reader accepts.
void write_level_file(JsonWriter& w, const ManifestLevelFile& file) {
  w.begin_object();
  w.key("file_name").string(file.file_name);
  w.key("level").u64(file.level);
  w.key("min_key").bytes(file.min_key);
  w.key("max_key").bytes(file.max_key);
  w.key("file_size").u64(file.file_size);
  w.end_object();
}

void write_shard(JsonWriter& w, const ManifestShardState& shard) {
  w.begin_object();
  w.key("shard_id").u64(shard.shard_id);
  w.key("wal_file").string(shard.wal_file);
  w.key("l0_files").begin_array();
  for (const std::string& name : shard.l0_files) w.string(name);
  w.end_array();
  w.key("level_files");
  // An absent list is written as null and an engaged empty one as [], and reading maps them back
  // to nullopt and an empty vector respectively.
  if (shard.level_files) {
    w.begin_array();
    for (const auto& level : *shard.level_files) {
      w.begin_array();
      for (const ManifestLevelFile& file : level) write_level_file(w, file);
      w.end_array();
    }
    w.end_array();
  } else {
    w.null();
  }
  w.key("commit_ts_high_watermark").u64(shard.commit_ts_high_watermark);
  w.end_object();
}

}  // namespace

std::string encode_manifest(const ManifestState& state) {
  JsonWriter w(util::JsonLayout::Pretty);
  w.begin_object();
  // Writes the state's own version, not `kManifestVersion`.
  w.key("version").u64(state.version);
  w.key("next_file_id").u64(state.next_file_id);
  w.key("shards").begin_array();
  for (const ManifestShardState& shard : state.shards) write_shard(w, shard);
  w.end_array();
  w.end_object();
  return w.take();
}

// A count of 0 gives an empty shard list; shard 2, for example, gets "shard-2.wal".
ManifestState ManifestState::default_for(std::uint64_t shard_count) {
  ManifestState state;
  state.shards.reserve(shard_count);
  for (std::uint64_t i = 0; i < shard_count; ++i) {
    ManifestShardState shard;
    shard.shard_id = i;
    shard.wal_file = "shard-" + std::to_string(i) + ".wal";
    state.shards.push_back(std::move(shard));
  }
  return state;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// These orders define the array form of each record and must match the key order of the writers
// above.
constexpr std::array<std::string_view, 3> kStateFields = {"version", "next_file_id", "shards"};
constexpr std::array<std::string_view, 5> kShardFields = {
    "shard_id", "wal_file", "l0_files", "level_files", "commit_ts_high_watermark"};
constexpr std::array<std::string_view, 5> kLevelFileFields = {"file_name", "level", "min_key",
                                                              "max_key", "file_size"};

// A record whose fields are read by name.
template <std::size_t N>
class NamedFields {
 public:
  // Matches `value` against the record called `record` with `fields`, every
  // one of them required in the array form.
  static Result<NamedFields> read(const Json& value, std::string_view record,
                                  const std::array<std::string_view, N>& fields) {
    // Any shape error from `JsonRecord::read` is propagated as the result.
    return NamedFields(NB_TRY(JsonRecord::read(value, record, fields, N)), fields);
  }

  // The field called `name`, or nullptr when the record does not hold it.
  const Json* get(std::string_view name) const { return rec_.get(index(name)); }
  Result<const Json*> require(std::string_view name) const { return rec_.require(index(name)); }
  Result<std::uint64_t> u64(std::string_view name) const {
    return util::json_as_u64(*NB_TRY(require(name)));
  }
  Result<std::string> string(std::string_view name) const {
    return util::json_as_string(*NB_TRY(require(name)));
  }
  Result<std::vector<std::uint8_t>> bytes(std::string_view name) const {
    return util::json_as_bytes(*NB_TRY(require(name)));
  }
  Result<const Json::array_t*> array(std::string_view name) const {
    return util::json_as_array(*NB_TRY(require(name)));
  }

 private:
  NamedFields(JsonRecord rec, const std::array<std::string_view, N>& fields)
      : rec_(std::move(rec)), fields_(fields) {}

  // A linear search over at most five names gives the position `JsonRecord` indexes by.
  std::size_t index(std::string_view name) const {
    const auto at = std::ranges::find(fields_, name);
    assert(at != fields_.end());  // callers ask only for the record's own fields
    return static_cast<std::size_t>(at - fields_.begin());
  }

  JsonRecord rec_;
  // Holds a reference, which is sound because the field arrays are namespace-scope constants that
  // outlive every `NamedFields`.
  const std::array<std::string_view, N>& fields_;
};

Result<ManifestLevelFile> read_level_file(const Json& value) {
  const auto fields = NB_TRY(NamedFields<5>::read(value, "ManifestLevelFile", kLevelFileFields));
  ManifestLevelFile file;
  file.file_name = NB_TRY(fields.string("file_name"));
  // `level` is read and kept, but the list a file sits in decides its level.
  file.level = NB_TRY(fields.u64("level"));
  file.min_key = NB_TRY(fields.bytes("min_key"));
  file.max_key = NB_TRY(fields.bytes("max_key"));
  file.file_size = NB_TRY(fields.u64("file_size"));
  return file;
}

Result<std::vector<std::vector<ManifestLevelFile>>> read_levels(const Json& value) {
  std::vector<std::vector<ManifestLevelFile>> levels;
  // Both the outer value and each level must be arrays, and the first failing file fails the whole
  // read.
  for (const Json& level : *NB_TRY(util::json_as_array(value))) {
    std::vector<ManifestLevelFile> files;
    for (const Json& file : *NB_TRY(util::json_as_array(level))) {
      files.push_back(NB_TRY(read_level_file(file)));
    }
    levels.push_back(std::move(files));
  }
  return levels;
}

Result<ManifestShardState> read_shard(const Json& value) {
  const auto fields = NB_TRY(NamedFields<5>::read(value, "ManifestShardState", kShardFields));
  ManifestShardState shard;
  shard.shard_id = NB_TRY(fields.u64("shard_id"));
  shard.wal_file = NB_TRY(fields.string("wal_file"));
  // Each element of `l0_files` must be a string.
  for (const Json& name : *NB_TRY(fields.array("l0_files"))) {
    shard.l0_files.push_back(NB_TRY(util::json_as_string(name)));
  }
  // The one optional field: missing or null means absent.
  if (const Json* levels = fields.get("level_files"); levels != nullptr && !levels->is_null()) {
    shard.level_files = NB_TRY(read_levels(*levels));
  }
  shard.commit_ts_high_watermark = NB_TRY(fields.u64("commit_ts_high_watermark"));
  return shard;
}

Result<ManifestState> read_state(const Json& value) {
  const auto fields = NB_TRY(NamedFields<3>::read(value, "ManifestState", kStateFields));
  ManifestState state;
  // Read as 32-bit to fit `ManifestState::version`; the value is not compared with
  // `kManifestVersion` here.
  state.version = NB_TRY(util::json_as_u32(*NB_TRY(fields.require("version"))));
  state.next_file_id = NB_TRY(fields.u64("next_file_id"));
  for (const Json& shard : *NB_TRY(fields.array("shards"))) {
    state.shards.push_back(NB_TRY(read_shard(shard)));
  }
  return state;
}

// Shard i uses the record at position i, and a shard finds its record by
// `shard_id` when it saves: a record elsewhere would hand one shard's files
// to another (and let its table files be swept as unnamed).
Status check_shard_ids(const ManifestState& state) {
  // Example: ids [0, 2] fail at position 1 with "has shard_id 2".
  for (std::size_t i = 0; i < state.shards.size(); ++i) {
    if (state.shards[i].shard_id != i) {
      return fail(NimbrookError::manifest_format(
          "the shard record at position " + std::to_string(i) + " has shard_id " +
          std::to_string(state.shards[i].shard_id)));
    }
  }
  return {};
}

Status check_file_name(std::string_view name) {
  if (is_plain_file_name(name)) return {};
  std::string quoted;
  // The name is quoted as a JSON string so that odd bytes in it appear escaped in the message.
  util::append_json_string(quoted, name);
  return fail(NimbrookError::manifest_format("invalid file name in manifest: " + quoted));
}

Status check_file_names(const ManifestState& state) {
  for (const ManifestShardState& shard : state.shards) {
    NB_TRY(check_file_name(shard.wal_file));
    for (const std::string& name : shard.l0_files) NB_TRY(check_file_name(name));
    // A shard with absent levels has no level file names to check.
    if (!shard.level_files) continue;
    for (const auto& level : *shard.level_files) {
      for (const ManifestLevelFile& file : level) NB_TRY(check_file_name(file.file_name));
    }
  }
  return {};
}

}  // namespace

bool table_lists_agree(const ManifestShardState& record) {
  if (!record.level_files) return true;
  // Both lists are views into `record` and are valid only while it lives.
  std::vector<std::string_view> listed(record.l0_files.begin(), record.l0_files.end());
  std::vector<std::string_view> in_levels;
  for (const auto& level : *record.level_files) {
    for (const ManifestLevelFile& file : level) in_levels.push_back(file.file_name);
  }
  // Sorting makes the comparison ignore order but count repeats: l0 {b, a} with levels [[a], [b]]
  // agree, while l0 {a, a} with levels [[a]] do not.
  std::ranges::sort(listed);
  std::ranges::sort(in_levels);
  return listed == in_levels;
}

bool is_plain_file_name(std::string_view name) {
  // The two-character view puts NUL in the search set; a plain "/\0" literal would end at the NUL.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<ManifestState> decode_manifest(std::string_view text) {
  // Repeats are kept so that the record readers reject repeated fields while
  // skipping unknown keys whatever they hold.
  const Json doc = NB_TRY(util::parse_json(text, util::DuplicateKeys::KeepAll));
  // Shape errors come first, then shard ids, then file names, so a document with several faults
  // reports the earliest of these.
  ManifestState state = NB_TRY(read_state(doc));
  NB_TRY(check_shard_ids(state));
  NB_TRY(check_file_names(state));
  return state;
}

// ---------------------------------------------------------------------------
// The file

Result<Manifest> Manifest::load_or_create(const std::string& root, std::uint64_t shard_count) {
  // The root is created first so that a fresh database has a directory for the default manifest.
  NB_TRY(util::create_dirs(root));
  std::string path = util::join_path(root, std::string(kManifestFileName));
  if (!NB_TRY(util::path_exists(path))) {
    Manifest manifest(std::move(path), ManifestState::default_for(shard_count));
    // The default is saved before it is returned, so the file exists once creation succeeds.
    NB_TRY(manifest.save());
    return manifest;
  }
  const std::vector<std::uint8_t> bytes = NB_TRY(util::read_file(path));
  // The view over `bytes` is used only during decoding, since the decoded state owns its strings
  // and vectors.
  Result<ManifestState> state =
      decode_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Keeps the error kind and prefixes the path to the detail text.
  if (!state) return fail(NimbrookError(state.error().kind(), path + ": " + state.error().detail()));
  return Manifest(std::move(path), std::move(*state));
}

Status Manifest::save() const {
  // Encodes the whole current state each time; nothing is written incrementally.
  const std::string text = encode_manifest(state_);
  return util::write_file_atomic(
      path_,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()),
      std::string(kManifestTmpSuffix));
}

}  // namespace nimbrook::storage
