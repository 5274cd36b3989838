// Database directories damaged by hand. Each damage that could hide data is
// refused at open with a clear error and the files are left as they were;
// nothing blocks; what a crash can leave behind opens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/database.h"
#include "engine_test_util.h"
#include "storage/manifest.h"
#include "storage/wal_format.h"
#include "test_dir.h"
#include "util/file.h"
#include "util/json_reader.h"

namespace nimbrook::engine {
namespace {

namespace fs = std::filesystem;

// 300 keys on two tiny shards are enough to put table files in both shards and leave writes in the
// logs; the damage test asserts both before it damages anything.
constexpr int kKeys = 300;

std::string damaged_key(int i) { return "key/" + std::to_string(i); }
std::string damaged_value(int i) { return "value " + std::to_string(i) + std::string(i % 30, '.'); }

// Two shards with table files in them and writes still in their logs.
void build_database(const std::string& path) {
  // The database closes as this function returns, so the files are left as a closed database left
  // them.
  auto db = Database::open(path, tiny_config(2)).value();
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(db->put(b(damaged_key(i)), b(damaged_value(i)), 0, kForever));
}

// The first table file the manifest names for `shard` ("" when none).
std::string first_table(const std::string& path, std::size_t shard) {
  // Reads the manifest as it is on disk, for the two shards every database here has. Returns ""
  // when level 0 of that shard holds no file.
  auto manifest = storage::Manifest::load_or_create(path, 2).value();
  const auto& names = manifest.state().shards.at(shard).l0_files;
  return names.empty() ? std::string() : names.front();
}

// Rewrites the manifest of the database at `path` after `change` has
// changed its state.
void rewrite_manifest(const std::string& path,
                      const std::function<void(storage::ManifestState&)>& change) {
  // Edits the manifest's parsed state and writes it back whole, encoded the same way the manifest
  // saves it.
  auto manifest = storage::Manifest::load_or_create(path, 2).value();
  change(manifest.state());
  std::ofstream(path + "/MANIFEST.json", std::ios::binary | std::ios::trunc)
      << storage::encode_manifest(manifest.state());
}

// What the JSON reader says about `text`, which it must refuse.
std::string json_reader_message(std::string_view text) {
  // The expected JSON error is taken from the reader itself, so the test follows its wording;
  // `error()` assumes the text is refused.
  return util::parse_json(text, util::DuplicateKeys::KeepAll).error().detail();
}

void replace_by_fifo(const std::string& file) {
  fs::remove(file);
  // A FIFO cannot be read like a file; the open must refuse it instead of blocking on it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
}

// Every file below `root` with its bytes (FIFOs by name only).
std::map<std::string, Bytes> snapshot(const std::string& root) {
  // Maps each path to its bytes. Other non-directory entries, such as FIFOs, are recorded with no
  // bytes and never read, since reading a FIFO would block.
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[entry.path().string()] = util::read_file(entry.path().string()).value();
    } else if (!entry.is_directory()) {
      files[entry.path().string()] = {};
    }
  }
  return files;
}

// The open's error text, or "opened"; "blocked" if it did not return within
// ten seconds (the blocked thread is left behind).
std::string open_outcome(const std::string& path) {
  // The promise is shared with the thread, so the thread can still set it after this function has
  // returned "blocked".
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = promise->get_future();
  std::thread([promise, path] {
    auto db = Database::open(path, tiny_config(2));
    promise->set_value(db ? "opened" : db.error().to_string());
  }).detach();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "blocked";
  return done.get();
}

TEST(DamagedDirectory, DamageThatWouldHideDataIsRefusedAtOpenAndLeftAsItWas) {
  struct Row {
    const char* name;
    // Damages the database at `path`; returns the exact error expected.
    std::function<std::string(const std::string& path)> damage;
  };
  const Row rows[] = {
      {"the manifest deleted",
       [](const std::string& path) {
         // With shard-0 still on disk, a missing manifest must not be taken for a new, empty
         // database.
         fs::remove(path + "/MANIFEST.json");
         return "manifest format error: " + path +
                "/MANIFEST.json is missing while the directory holds shard-0; the database is "
                "not opened as an empty one";
       }},
      {"a shard directory deleted",
       [](const std::string& path) {
         fs::remove_all(path + "/shard-1");
         return "manifest format error: shard directory " + path +
                "/shard-1 of the manifest is missing";
       }},
      {"a table file the manifest names deleted",
       [](const std::string& path) {
         const std::string table = path + "/shard-1/" + first_table(path, 1);
         fs::remove(table);
         return "manifest format error: table file " + table + " named by the manifest is missing";
       }},
      {"a log frame damaged before a whole frame",
       [](const std::string& path) {
         const std::string log = path + "/shard-0/shard-0.wal";
         Bytes bytes = util::read_file(log).value();
         // Bytes 4 to 7 of the first frame header, read as a little-endian length. The second
         // frame starts that many bytes past the header.
         const std::uint32_t first_length = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24;
         // Flips one bit a few bytes past the first header, so the first frame fails its checksum
         // while the frame after it stays whole.
         bytes[storage::kWalFrameHeaderBytes + 3] ^= 0x20;
         // Rewrites the whole log with the damaged bytes.
         auto file = util::File::create(log).value();
         EXPECT_TRUE(file.write_all(bytes));
         return "wal crc mismatch: log " + log +
                " is damaged at offset 0 (checksum mismatch) and holds a whole frame after it, at "
                "offset " + std::to_string(storage::kWalFrameHeaderBytes + first_length) +
                "; the file is left as it is";
       }},
      {"a FIFO in place of a log",
       [](const std::string& path) {
         replace_by_fifo(path + "/shard-1/shard-1.wal");
         return "io error: open " + path + "/shard-1/shard-1.wal: not a regular file";
       }},
      {"a directory in place of a log",
       [](const std::string& path) {
         fs::remove(path + "/shard-1/shard-1.wal");
         fs::create_directory(path + "/shard-1/shard-1.wal");
         return "io error: open " + path + "/shard-1/shard-1.wal: not a regular file";
       }},
      {"a FIFO in place of a table file",
       [](const std::string& path) {
         const std::string table = path + "/shard-0/" + first_table(path, 0);
         replace_by_fifo(table);
         return "io error: open " + table + ": not a regular file";
       }},
      // Shard 1 would persist into no record: its flushed writes would be
      // lost at the next open, and their table files swept.
      {"a shard record given another shard's id",
       [](const std::string& path) {
         // Two records would claim shard 0, and none would stand for shard 1.
         rewrite_manifest(path, [](storage::ManifestState& state) { state.shards[1].shard_id = 0; });
         return "manifest format error: " + path +
                "/MANIFEST.json: the shard record at position 1 has shard_id 0";
       }},
      {"two shard records swapped",
       [](const std::string& path) {
         rewrite_manifest(path, [](storage::ManifestState& state) {
           std::swap(state.shards[0], state.shards[1]);
         });
         return "manifest format error: " + path +
                "/MANIFEST.json: the shard record at position 0 has shard_id 1";
       }},
      {"an empty manifest",
       [](const std::string& path) {
         std::ofstream(path + "/MANIFEST.json", std::ios::trunc).flush();
         return "json error: " + path + "/MANIFEST.json: " + json_reader_message("");
       }},
      {"a manifest cut short",
       [](const std::string& path) {
         const Bytes text = util::read_file(path + "/MANIFEST.json").value();
         // Keeps only the first 20 bytes, so the JSON ends mid-way.
         const std::string cut(text.begin(), text.begin() + 20);
         std::ofstream(path + "/MANIFEST.json", std::ios::binary | std::ios::trunc) << cut;
         return "json error: " + path + "/MANIFEST.json: " + json_reader_message(cut);
       }},
      {"a FIFO in place of the manifest",
       [](const std::string& path) {
         replace_by_fifo(path + "/MANIFEST.json");
         return "io error: open " + path + "/MANIFEST.json: not a regular file";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    const std::string path = dir.path("db");
    build_database(path);
    // Before any damage, both shards must have table files and shard 0's log must hold writes, so
    // that each damage has something to hide.
    ASSERT_FALSE(first_table(path, 0).empty());
    ASSERT_FALSE(first_table(path, 1).empty());
    ASSERT_GT(fs::file_size(path + "/shard-0/shard-0.wal"), 0u);
    const std::string expected = row.damage(path);
    // The snapshot is taken after the damage, so the check below asks only that the refused open
    // changed nothing.
    const auto before = snapshot(path);
    EXPECT_EQ(open_outcome(path), expected);
    EXPECT_EQ(snapshot(path), before);
  }
}

// Table files that no manifest entry names are removed at open; files whose names do not end as
// table files are left alone.
TEST(DamagedDirectory, TableFilesNoManifestNamesAreRemovedAtOpen) {
  TestDir dir;
  const std::string path = dir.path("db");
  build_database(path);
  // A table written by a flush whose manifest was never saved, and a
  // compaction output cut short; other files are not the database's to touch.
  fs::copy_file(path + "/shard-0/" + first_table(path, 0), path + "/shard-0/l0-9999.sst");
  { std::ofstream(path + "/shard-1/l1-9998.sst") << "cut short"; }
  { std::ofstream(path + "/shard-1/notes.sst.txt") << "mine"; }
  auto db = Database::open(path, tiny_config(2));
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_FALSE(fs::exists(path + "/shard-0/l0-9999.sst"));
  EXPECT_FALSE(fs::exists(path + "/shard-1/l1-9998.sst"));
  EXPECT_TRUE(fs::exists(path + "/shard-1/notes.sst.txt"));
  // Every key still reads back, so the sweep removed only the files that no entry names.
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ((*db)->get(b(damaged_key(i))).value(), std::optional<Bytes>(b(damaged_value(i)))) << i;
  }
}

// When a shard record contradicts itself, the sweep does not run at all, so the file the record
// half names is kept.
TEST(DamagedDirectory, NoTableFileIsRemovedWhenAShardRecordContradictsItself) {
  TestDir dir;
  const std::string path = dir.path("db");
  build_database(path);
  const std::string stray = path + "/shard-0/l0-9999.sst";
  fs::copy_file(path + "/shard-0/" + first_table(path, 0), stray);
  // l0_files names a file that level_files does not.
  rewrite_manifest(path, [](storage::ManifestState& state) {
    state.shards[0].l0_files.push_back("l0-9999.sst");
  });
  auto db = Database::open(path, tiny_config(2));
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_TRUE(fs::exists(stray));
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ((*db)->get(b(damaged_key(i))).value(), std::optional<Bytes>(b(damaged_value(i)))) << i;
  }
}

TEST(DamagedDirectory, AFirstOpenCutShortBeforeEveryShardDirectoryExistedOpens) {
  struct Row {
    const char* name;
    bool shard_zero_created;
  };
  for (const Row& row : {Row{"only the manifest", false}, Row{"one empty shard", true}}) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    const std::string path = dir.path("db");
    // Creates the manifest for two shards and nothing else, as a first open cut short would leave
    // it.
    ASSERT_TRUE(storage::Manifest::load_or_create(path, 2).has_value());
    if (row.shard_zero_created) {
      // In the second case, shard-0 and its empty log also exist, while shard-1 does not.
      fs::create_directory(path + "/shard-0");
      std::ofstream(path + "/shard-0/shard-0.wal").flush();
    }
    auto db = Database::open(path, tiny_config(2));
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    // The open must create whatever is missing and then accept writes.
    ASSERT_TRUE((*db)->put(b("k"), b("v"), 0, kForever));
  }
}

}  // namespace
}  // namespace nimbrook::engine
