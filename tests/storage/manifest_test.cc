/*
 * Tests the on-disk manifest. Manifest::load_or_create opens or creates MANIFEST.json under a root
 * directory, state() exposes the ManifestState for changes, and save() writes it back through a
 * MANIFEST.json.tmp file that must be gone afterwards. encode_manifest and decode_manifest are
 * checked directly for the exact text layout and for the object and array forms they accept.
 * load_or_create is also checked for the error text of rejected documents, and is_plain_file_name
 * for the file-name rule. Every failing load is also required to leave the existing file byte for
 * byte as it was.
 */
#include "storage/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_dir.h"

namespace nimbrook::storage {
namespace {

// Reads in binary mode so byte-for-byte comparisons see exactly the bytes on disk, including
// newlines.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line opens it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Exact text expected for two default shards: two-space indentation, no trailing newline,
// level_files printed as null and every counter at its default. Used both after a fresh create and
// after a save that drops unknown keys.
constexpr const char* kDefaultTwoShards =
    "{\n"
    "  \"version\": 1,\n"
    "  \"next_file_id\": 1,\n"
    "  \"shards\": [\n"
    "    {\n"
    "      \"shard_id\": 0,\n"
    "      \"wal_file\": \"shard-0.wal\",\n"
    "      \"l0_files\": [],\n"
    "      \"level_files\": null,\n"
    "      \"commit_ts_high_watermark\": 0\n"
    "    },\n"
    "    {\n"
    "      \"shard_id\": 1,\n"
    "      \"wal_file\": \"shard-1.wal\",\n"
    "      \"l0_files\": [],\n"
    "      \"level_files\": null,\n"
    "      \"commit_ts_high_watermark\": 0\n"
    "    }\n"
    "  ]\n"
    "}";

// The directories a/b/db do not exist yet, so this success shows load_or_create creates the
// parents as well as the file.
TEST(Manifest, FirstOpenCreatesTheDefaultDocumentByteForByte) {
  TestDir dir;
  const std::string root = dir.path("a/b/db");
  Result<Manifest> manifest = Manifest::load_or_create(root, 2);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->path(), root + "/MANIFEST.json");
  EXPECT_EQ(read_text(root + "/MANIFEST.json"), kDefaultTwoShards);
  // The create goes through the temporary name too, and none may be left behind.
  EXPECT_FALSE(std::filesystem::exists(root + "/MANIFEST.json.tmp"));
  EXPECT_EQ(manifest->state(), ManifestState::default_for(2));
}

// Reaches the encoder's edges: next_file_id at the largest u64 (2^64 - 1), and shard 1 with two L0
// files. It also has three levels, the last of them empty, with key bytes 0x00 and 0xff and one
// empty min_key.
ManifestState sample_state() {
  ManifestState state = ManifestState::default_for(2);
  state.version = 7;
  state.next_file_id = 18446744073709551615ULL;
  ManifestShardState& shard = state.shards[1];
  shard.l0_files = {"l0-3.sst", "l1-5.sst"};
  // Level-file fields follow the array form decoded later: file_name, level, min_key, max_key,
  // file_size.
  shard.level_files = std::vector<std::vector<ManifestLevelFile>>{
      {{"l0-3.sst", 0, {0x61, 0x62}, {0xff, 0x00}, 4096}},
      {{"l1-5.sst", 1, {}, {0x7a}, 12}},
      {}};
  shard.commit_ts_high_watermark = 42;
  return state;
}

// Saves a non-default state and reopens it to check that every field survives the round trip.
TEST(Manifest, SavedStateLoadsBackEqual) {
  TestDir dir;
  Result<Manifest> manifest = Manifest::load_or_create(dir.root(), 2);
  ASSERT_TRUE(manifest);
  manifest->state() = sample_state();
  ASSERT_TRUE(manifest->save());
  EXPECT_FALSE(std::filesystem::exists(dir.path("MANIFEST.json.tmp")));

  // A shard count of 5 here is ignored because a file already exists; the two stored shards are
  // kept.
  Result<Manifest> again = Manifest::load_or_create(dir.root(), 5);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->state(), sample_state());
  EXPECT_EQ(again->state().shards.size(), 2u) << "the stored shard count is kept";
}

// Key bytes are written as JSON arrays of numbers, one per line. For example 0x61 and 0x62 print
// as 97 and 98 at twelve-space depth, while an empty key prints inline as [].
TEST(Manifest, ByteStringsAreArraysWithOneNumberPerLine) {
  const std::string text = encode_manifest(sample_state());
  EXPECT_NE(text.find("            \"min_key\": [\n"
                      "              97,\n"
                      "              98\n"
                      "            ],\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"min_key\": [],"), std::string::npos) << text;
  EXPECT_NE(text.find("      \"level_files\": [\n        [\n          {\n"), std::string::npos)
      << text;
}

// Documents that load, and what they load as (printed back with the writer).
TEST(Manifest, AcceptsObjectAndArrayFormsAndSkipsUnknownKeys) {
  // This shard record has no level_files key, which loads the same as an explicit null.
  const std::string shard0_default =
      R"({"shard_id": 0, "wal_file": "shard-0.wal", "l0_files": [], "commit_ts_high_watermark": 0})";
  struct Row {
    std::string input;
    ManifestState expected;
  };
  // "one" is the plain default, "seven" changes only version, and "with_levels" adds one L0 file
  // and a second level holding x.sst.
  ManifestState one = ManifestState::default_for(1);
  ManifestState seven = one;
  seven.version = 7;
  ManifestState with_levels = one;
  with_levels.shards[0].l0_files = {"x.sst"};
  with_levels.shards[0].level_files =
      std::vector<std::vector<ManifestLevelFile>>{{}, {{"x.sst", 1, {1}, {2}, 3}}};
  // Covers keys in any order with surrounding whitespace, and unknown keys skipped even when
  // repeated or holding duplicate inner keys. Also covers an explicit null, the positional array
  // form at every depth, and object and array forms mixed in one document.
  const Row rows[] = {
      {R"({"version": 1, "next_file_id": 1, "shards": [)" + shard0_default + "]}", one},
      {R"( {"shards": [)" + shard0_default + R"(], "next_file_id": 1, "version": 7} )", seven},
      {R"({"version": 1, "comment": {"x": 1, "x": [2]}, "comment": 3, "next_file_id": 1, "shards": [)" +
           shard0_default + "]}",
       one},
      {R"({"version": 1, "next_file_id": 1, "shards": [{"shard_id": 0, "wal_file": "shard-0.wal",
           "l0_files": [], "level_files": null, "commit_ts_high_watermark": 0}]})",
       one},
      {R"([1, 1, [[0, "shard-0.wal", [], null, 0]]])", one},
      {R"([1, 1, [[0, "shard-0.wal", ["x.sst"], [[], [["x.sst", 1, [1], [2], 3]]], 0]]])",
       with_levels},
      {R"({"version": 1, "next_file_id": 1, "shards": [[0, "shard-0.wal", ["x.sst"],
           [[], [{"max_key": [2], "file_size": 3, "level": 1, "min_key": [1], "file_name": "x.sst"}]],
           0]]})",
       with_levels},
  };
  // Decoding runs without touching disk, so only the format rules apply here.
  for (const Row& row : rows) {
    Result<ManifestState> state = decode_manifest(row.input);
    ASSERT_TRUE(state) << row.input << "\n" << state.error().to_string();
    EXPECT_EQ(*state, row.expected) << row.input;
  }
}

// Each bad document is written as MANIFEST.json and opened through load_or_create, so the error
// text also carries the file path.
TEST(Manifest, DamagedDocumentsFailWithClearErrors) {
  const std::string shard0 =
      R"({"shard_id": 0, "wal_file": "shard-0.wal", "l0_files": [], "commit_ts_high_watermark": 0})";
  // with_shard wraps one shard record in an otherwise valid document; with_level_file puts one
  // level file in the first level of a shard whose WAL is "w".
  auto with_shard = [](const std::string& shard) {
    return R"({"version": 1, "next_file_id": 1, "shards": [)" + shard + "]}";
  };
  auto with_level_file = [&](const std::string& file) {
    return with_shard(R"({"shard_id": 0, "wal_file": "w", "l0_files": [], "level_files": [[)" +
                      file + R"(]], "commit_ts_high_watermark": 0})");
  };
  struct Row {
    std::string input;
    std::string error;  // display text
  };
  // Covers integer range checks (u32 version, u64 next_file_id, u8 key bytes), duplicate and
  // missing fields, and wrong types and lengths in both forms. Also covers trailing data and empty
  // input, whose exact text is not pinned, and 200 nested arrays against the 128 limit. The rest
  // are file names that leave the directory and shard_id values that differ from their position.
  const Row rows[] = {
      {R"({"version": 4294967296, "next_file_id": 1, "shards": []})",
       "json error: invalid value: integer `4294967296`, expected u32"},
      {R"({"version": 1, "next_file_id": -1, "shards": []})",
       "json error: invalid value: integer `-1`, expected u64"},
      {R"({"version": 1, "next_file_id": 1.5, "shards": []})",
       "json error: invalid type: floating point `1.5`, expected u64"},
      {R"({"version": 1, "next_file_id": 1, "shards": [], "version": 1})",
       "json error: duplicate field `version`"},
      {R"({"version": 1, "shards": []})", "json error: missing field `next_file_id`"},
      {R"("manifest")", "json error: invalid type: string \"manifest\", expected struct ManifestState"},
      {R"([1, 1])", "json error: invalid length 2, expected struct ManifestState with 3 elements"},
      {R"({"version": 1, "next_file_id": 1, "shards": {}})",
       "json error: invalid type: a map, expected a sequence"},
      {with_shard(R"([0, "w", [], null])"),
       "json error: invalid length 4, expected struct ManifestShardState with 5 elements"},
      {with_shard(R"({"shard_id": 0, "wal_file": "w", "l0_files": []})"),
       "json error: missing field `commit_ts_high_watermark`"},
      {with_shard(R"(7)"), "json error: invalid type: integer `7`, expected struct ManifestShardState"},
      {with_level_file(R"(["f", 0, [], []])"),
       "json error: invalid length 4, expected struct ManifestLevelFile with 5 elements"},
      {with_level_file(R"(["f", 0, [256], [], 1])"),
       "json error: invalid value: integer `256`, expected u8"},
      {with_level_file(R"(7)"), "json error: invalid type: integer `7`, expected struct ManifestLevelFile"},
      {with_shard(R"({"shard_id": 0, "wal_file": "w", "l0_files": [], "level_files": [7], "commit_ts_high_watermark": 0})"),
       "json error: invalid type: integer `7`, expected a sequence"},
      {with_shard(shard0) + " x", ""},
      {"", ""},
      {"\xEF\xBB\xBF" + with_shard(shard0), "json error: unexpected byte order mark at the start of the input"},
      {std::string(200, '[') + std::string(200, ']'),
       "json error: recursion limit exceeded: more than 128 nested arrays or objects"},
      // File names must stay inside the shard directory.
      {with_shard(R"({"shard_id": 0, "wal_file": "../shard-0.wal", "l0_files": [], "commit_ts_high_watermark": 0})"),
       "manifest format error: invalid file name in manifest: \"../shard-0.wal\""},
      {with_shard(R"({"shard_id": 0, "wal_file": "/etc/passwd", "l0_files": [], "commit_ts_high_watermark": 0})"),
       "manifest format error: invalid file name in manifest: \"/etc/passwd\""},
      {with_shard(R"({"shard_id": 0, "wal_file": "w", "l0_files": ["ok.sst", ".."], "commit_ts_high_watermark": 0})"),
       "manifest format error: invalid file name in manifest: \"..\""},
      {with_shard(R"({"shard_id": 0, "wal_file": "w", "l0_files": ["a/b.sst"], "commit_ts_high_watermark": 0})"),
       "manifest format error: invalid file name in manifest: \"a/b.sst\""},
      {with_level_file(R"(["", 0, [], [], 1])"),
       "manifest format error: invalid file name in manifest: \"\""},
      {with_level_file(R"([".", 0, [], [], 1])"),
       "manifest format error: invalid file name in manifest: \".\""},
      {with_level_file(R"(["a\u0000b", 0, [], [], 1])"),
       "manifest format error: invalid file name in manifest: \"a\\u0000b\""},
      // Shard i uses the record at position i.
      {with_shard(R"({"shard_id": 1, "wal_file": "shard-0.wal", "l0_files": [], "commit_ts_high_watermark": 0})"),
       "manifest format error: the shard record at position 0 has shard_id 1"},
      {R"({"version": 1, "next_file_id": 1, "shards": [)" + shard0 + ", " + shard0 + "]}",
       "manifest format error: the shard record at position 1 has shard_id 0"},
  };
  // A fresh directory per row, so each load sees only that row's file.
  for (const Row& row : rows) {
    TestDir dir;
    write_text(dir.path("MANIFEST.json"), row.input);
    // The shard count would matter only for a missing file; here a file exists, so no default may
    // be written.
    Result<Manifest> manifest = Manifest::load_or_create(dir.root(), 1);
    ASSERT_FALSE(manifest) << row.input;
    // Rows with empty expected text check only the kind and that the detail starts with the file
    // path.
    if (row.error.empty()) {
      EXPECT_EQ(manifest.error().kind(), ErrorKind::Json) << row.input;
      EXPECT_TRUE(manifest.error().detail().starts_with(dir.path("MANIFEST.json") + ": "))
          << manifest.error().to_string();
    } else {
      // The text names the file after the kind's prefix.
      const std::size_t prefix = row.error.find(": ") + 2;
      // Worked example: for "json error: missing field `next_file_id`", prefix lands just after
      // "json error: ". The expected text is then "json error: <dir>/MANIFEST.json: missing field
      // `next_file_id`".
      EXPECT_EQ(manifest.error().to_string(), row.error.substr(0, prefix) +
                                                  dir.path("MANIFEST.json") + ": " +
                                                  row.error.substr(prefix))
          << row.input;
    }
    // A failed load must not rewrite or replace the bad file.
    EXPECT_EQ(read_text(dir.path("MANIFEST.json")), row.input) << "a failed load left the file";
  }
}

// Unknown keys are not kept in the state, so the next save writes exactly the default text. A
// missing level_files stays absent and prints back as null.
TEST(Manifest, ExtraKeysAreDroppedAtTheNextSave) {
  TestDir dir;
  write_text(dir.path("MANIFEST.json"),
             R"({"comment": "hi", "version": 1, "next_file_id": 1, "shards": [
                 {"shard_id": 0, "wal_file": "shard-0.wal", "l0_files": [],
                  "commit_ts_high_watermark": 0},
                 {"shard_id": 1, "wal_file": "shard-1.wal", "l0_files": [],
                  "commit_ts_high_watermark": 0}]})");
  Result<Manifest> manifest = Manifest::load_or_create(dir.root(), 2);
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(manifest->state().shards[0].level_files.has_value());
  ASSERT_TRUE(manifest->save());
  EXPECT_EQ(read_text(dir.path("MANIFEST.json")), kDefaultTwoShards);
}

// A leftover temporary file is never read as the manifest. The first open writes the default and
// removes it; the second open ignores a new torn one and loads the real file.
TEST(Manifest, StaleTemporaryFileIsIgnoredAndOverwritten) {
  TestDir dir;
  write_text(dir.path("MANIFEST.json.tmp"), "{ torn");
  Result<Manifest> manifest = Manifest::load_or_create(dir.root(), 2);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(read_text(dir.path("MANIFEST.json")), kDefaultTwoShards);
  EXPECT_FALSE(std::filesystem::exists(dir.path("MANIFEST.json.tmp")));

  write_text(dir.path("MANIFEST.json.tmp"), "{ torn again");
  Result<Manifest> reopened = Manifest::load_or_create(dir.root(), 2);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->state(), ManifestState::default_for(2));
  reopened->state().next_file_id = 9;
  ASSERT_TRUE(reopened->save());
  EXPECT_FALSE(std::filesystem::exists(dir.path("MANIFEST.json.tmp")));
  // Reopening shows that the saved value 9 reached MANIFEST.json despite the stale temporary file
  // before the save.
  EXPECT_EQ(Manifest::load_or_create(dir.root(), 2)->state().next_file_id, 9u);
}

// The save cannot create its temporary file while a directory holds that path.
TEST(Manifest, AFailedSaveLeavesThePreviousFileIntact) {
  TestDir dir;
  Result<Manifest> manifest = Manifest::load_or_create(dir.root(), 2);
  ASSERT_TRUE(manifest);
  // A directory where the temporary file must go makes the save fail.
  std::filesystem::create_directory(dir.path("MANIFEST.json.tmp"));
  manifest->state().next_file_id = 50;
  Status saved = manifest->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
  // The file still holds the default text, not a state with next_file_id 50.
  EXPECT_EQ(read_text(dir.path("MANIFEST.json")), kDefaultTwoShards);
}

TEST(Manifest, OnlyAMissingFileIsReplacedByTheDefault) {
  TestDir dir;
  // A manifest that cannot be inspected (a symbolic link loop: ELOOP) is an
  // I/O failure, never a reason to write a fresh default over it.
  ASSERT_EQ(::symlink("MANIFEST.json", dir.path("MANIFEST.json").c_str()), 0);
  Result<Manifest> manifest = Manifest::load_or_create(dir.root(), 2);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().kind(), ErrorKind::Io);
  // The link is still in place, so no default file was written over it.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("MANIFEST.json")));

  // A root that is a regular file cannot hold a database.
  write_text(dir.path("plain"), "x");
  // A regular file as root must fail with an Io error rather than being treated as an empty
  // database.
  Result<Manifest> under_file = Manifest::load_or_create(dir.path("plain"), 2);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), ErrorKind::Io);
}

// A plain name is one non-empty path component other than "." and "..". Names that only start with
// dots pass, while any slash or an embedded NUL fails.
TEST(Manifest, PlainFileNamesAreSinglePathComponents) {
  struct Row {
    std::string_view name;
    bool plain;
  };
  // The explicit length 3 keeps the NUL inside "a\0b", which a plain char pointer would end at.
  const Row rows[] = {{"l0-1.sst", true},  {"shard-0.wal", true}, {"..x", true},
                      {"...", true},       {"", false},           {".", false},
                      {"..", false},       {"a/b", false},        {"/", false},
                      {"x/", false},       {std::string_view("a\0b", 3), false}};
  for (const Row& row : rows) EXPECT_EQ(is_plain_file_name(row.name), row.plain) << row.name;
}

}  // namespace
}  // namespace nimbrook::storage
