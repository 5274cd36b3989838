#include "engine/shard_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "engine/database.h"
#include "engine_test_util.h"
#include "hasher.h"
#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/sstable_builder.h"
#include "storage/sstable_format.h"
#include "storage/sstable_reader.h"
#include "test_dir.h"

namespace nimbrook::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ScanVersion {
  std::string key;
  std::uint64_t ts;
  std::string value;
  std::uint64_t from = 0;
  std::uint64_t to = kForever;
  std::uint8_t kind = 0;
};

storage::SsTableEntry entry_of(const ScanVersion& v) {
  return {ledger::encode_internal_key(b(v.key), v.ts, v.kind),
          ledger::FactValue::encode(v.from, v.to, b(v.value))};
}

// The rows as the ordered map of the plain scan gives them: sources in
// order (the memtables' rows first), each source's entries in file order,
// a held row replaced only by a strictly newer one.
// A memtable's visible row.
struct MemRow {
  Bytes key;
  std::uint64_t ts;
  Bytes value;
};

struct Row {
  Bytes key;
  Bytes value;
  std::uint64_t commit_ts;
};

std::vector<Row> by_map(const std::vector<MemRow>& memtable_rows,
                                        const std::vector<std::vector<ScanVersion>>& files,
                                        const ScanRange& range) {
  std::map<Bytes, std::pair<std::uint64_t, Bytes>> acc;
  for (const auto& row : memtable_rows) acc[row.key] = {row.ts, row.value};
  for (const auto& file : files) {
    std::vector<storage::SsTableEntry> entries;
    for (const ScanVersion& v : file) entries.push_back(entry_of(v));
    std::ranges::sort(entries);
    for (const auto& [ikey, stored] : entries) {
      const auto key = ledger::decode_internal_key(ikey).value();
      const auto fact = ledger::FactValue::decode(stored).value();
      const Bytes user(key.user_key.begin(), key.user_key.end());
      if (key.commit_ts > range.as_of || user.size() < range.prefix.size() ||
          !std::equal(range.prefix.begin(), range.prefix.end(), user.begin())) {
        continue;
      }
      if (range.valid_at && !fact.valid_at(*range.valid_at)) continue;
      auto it = acc.find(user);
      if (it == acc.end() || it->second.first < key.commit_ts) acc[user] = {key.commit_ts, fact.value};
    }
  }
  std::vector<Row> rows;
  for (auto& [key, held] : acc) {
    if (range.limit && rows.size() >= *range.limit) break;
    rows.push_back({key, held.second, held.first});
  }
  return rows;
}

// The streaming merge over sound files gives the map's rows, including the
// choice among versions with equal timestamps in several sources (a log
// frame replayed after its table file was written repeats a version; kind
// bytes other than 0 are only in hand-made files). Blocks of 64 bytes hold
// an entry or two, so a key's versions run across blocks.
TEST(ShardScan, MergingSoundFilesGivesTheRowsOfTheOrderedMap) {
  const std::vector<MemRow> memtable_rows = {
      {b("a2"), 7, b("mem a2@7")}, {b("b"), 3, b("mem b@3")}, {b("c"), 9, b("mem c@9")}};
  const std::vector<std::vector<ScanVersion>> files = {
      {{"a1", 2, "f0 a1@2"}, {"a2", 7, "f0 a2@7"}, {"b", 3, "f0 b@3"}, {"b", 5, "f0 b@5", 0, 50},
       {"d", 4, "f0 d@4"}, {"d", 4, "f0 d@4 kind 1", 0, kForever, 1}},
      {{"a1", 2, "f1 a1@2"}, {"b", 5, "f1 b@5"}, {"d", 4, "f1 d@4"}, {"d", 6, "f1 d@6", 60, 70},
       {"e", 1, "f1 e@1"}, {"m", 1, "f1 m@1"}, {"m", 2, "f1 m@2", 0, 10},
       {"m", 3, "f1 m@3", 500, 600}, {"m", 4, "f1 m@4", 500, 600}, {"x", 1, "f1 x@1"}},
      {{"a1", 1, "f2 a1@1"}, {"c", 9, "f2 c@9"}, {"d", 8, "f2 d@8", 100, 200}, {"e", 2, ""}},
  };
  TestDir dir;
  const FnvMixHasher hasher;
  std::vector<storage::SsTableReader> readers;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::vector<storage::SsTableEntry> entries;
    for (const ScanVersion& v : files[i]) entries.push_back(entry_of(v));
    std::ranges::sort(entries);
    const std::string path = dir.path("f" + std::to_string(i) + ".sst");
    ASSERT_TRUE(storage::build_sstable(path, entries, 64, 10, hasher));
    // Not judged ahead: the merge judges the blocks it reads.
    readers.push_back(storage::SsTableReader::open(path).value());
  }
  std::vector<const storage::SsTableReader*> file_ptrs;
  for (const auto& r : readers) file_ptrs.push_back(&r);

  struct Case {
    std::string prefix;
    std::uint64_t as_of;
    std::optional<std::uint64_t> valid_at;
    std::optional<std::uint64_t> limit;
  };
  for (const Case& row : {Case{"", kForever, {}, {}}, Case{"", 4, {}, {}}, Case{"", kForever, 65, {}},
                          Case{"", kForever, 150, {}}, Case{"a", kForever, {}, {}}, Case{"d", 5, {}, {}},
                          Case{"", kForever, {}, 3}, Case{"", 2, {}, 1}, Case{"zz", kForever, {}, {}},
                          // A row whose newest visible version lies blocks before the key's last.
                          Case{"m", kForever, 5, {}}, Case{"m", 2, {}, {}}, Case{"m", kForever, 550, {}}}) {
    SCOPED_TRACE("prefix '" + row.prefix + "' as_of " + std::to_string(row.as_of));
    const Bytes prefix = b(row.prefix);
    const ScanRange range{prefix, storage::prefix_upper_bound(prefix), row.as_of, row.valid_at,
                          row.limit};
    std::vector<MemRow> visible;
    storage::Arena arena;
    storage::ScanRowList visible_views(&arena);
    for (const auto& r : memtable_rows) {
      if (r.ts <= row.as_of && r.key.size() >= prefix.size() &&
          std::equal(prefix.begin(), prefix.end(), r.key.begin())) {
        visible.push_back(r);
      }
    }
    for (const MemRow& r : visible) visible_views.push_back({r.key, r.value, r.ts});
    const auto want = by_map(visible, files, range);
    const auto got = merge_sound_files(visible_views, file_ptrs, range, arena);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(str(got[i].key), str(want[i].key));
      EXPECT_EQ(str(got[i].value), str(want[i].value)) << str(want[i].key);
      EXPECT_EQ(got[i].commit_ts, want[i].commit_ts) << str(want[i].key);
    }
  }
}

// A table file with a block that does not decode fails every scan that reads the file,
// whether or not the prefix's range reaches the block, and on every try: the
// merge never judges that block for a prefix before it, the file is read
// whole all the same.
TEST(ShardScan, ADamagedBlockFailsEveryScanOfItsFile) {
  TestDir dir;
  Config config = tiny_config(1);
  config.memtable_max_bytes = 8192;
  config.compaction_l0_threshold = 100;
  {
    auto db = Database::open(dir.path("db"), config).value();
    for (const char* prefix : {"a/", "b/"}) {
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(db->put(b(prefix + std::to_string(1000 + i)), b(std::string(40, 'v')), 0,
                            kForever));
      }
    }
  }
  // A file holding rows of both prefixes, and in it a block of "b/" rows only.
  std::string damaged;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path("db"))) {
    if (entry.path().extension() != ".sst" || !damaged.empty()) continue;
    const auto reader = storage::SsTableReader::open(entry.path().string()).value();
    const auto& index = reader.index();
    const auto user_key = [&](std::size_t i) {
      return str(ledger::decode_internal_key(index[i].last_key).value().user_key);
    };
    if (user_key(0).substr(0, 2) != "a/") continue;
    for (std::size_t i = 1; i < index.size(); ++i) {
      if (user_key(i - 1).substr(0, 2) != "b/") continue;
      // One more than the raw length the block's compressed bytes hold.
      std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
      const auto raw_length_at =
          static_cast<std::streamoff>(index[i].offset + storage::kBlockLengthFieldBytes);
      char low = 0;
      file.seekg(raw_length_at);
      file.get(low);
      ASSERT_NE(static_cast<unsigned char>(low), 0xff);
      file.seekp(raw_length_at);
      file.put(static_cast<char>(low + 1));
      damaged = entry.path().string();
      break;
    }
  }
  ASSERT_FALSE(damaged.empty());
  const std::string expected =
      storage::SsTableReader::open(damaged).value().iter_all_entries().error().to_string();

  auto db = Database::open(dir.path("db"), config).value();
  for (const char* prefix : {"a/", "b/", "a/", ""}) {
    SCOPED_TRACE(prefix);
    const auto rows = db->scan_prefix(b(prefix), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().to_string(), expected);
  }
  // A limit the memtables' rows alone would fill changes nothing.
  EXPECT_FALSE(db->scan_prefix(b("a/"), std::nullopt, std::nullopt, 1));
}

// Damages the first data block of the first table file under `shard_dir` so
// that it no longer decodes; returns the error a whole read of it gives.
std::string damage_first_block(const std::filesystem::path& shard_dir, int by) {
  for (const auto& entry : std::filesystem::directory_iterator(shard_dir)) {
    if (entry.path().extension() != ".sst") continue;
    const auto reader = storage::SsTableReader::open(entry.path().string()).value();
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    const auto raw_length_at =
        static_cast<std::streamoff>(reader.index()[0].offset + storage::kBlockLengthFieldBytes);
    char low = 0;
    file.seekg(raw_length_at);
    file.get(low);
    file.seekp(raw_length_at);
    file.put(static_cast<char>(low + by));
    file.close();
    return storage::SsTableReader::open(entry.path().string())
        .value()
        .iter_all_entries()
        .error()
        .to_string();
  }
  ADD_FAILURE() << "no table file in " << shard_dir;
  return {};
}

// Read side by side or one after another, the shards of a scan give the same
// rows, and on failure the same error (the first failing shard's) after
// counting the same scans (one per shard up to that one).
TEST(ShardScan, ShardsReadSideBySideAnswerAsShardsReadInTurn) {
  TestDir dir;
  Config config = tiny_config(4);
  config.memtable_max_bytes = 8192;
  config.compaction_l0_threshold = 100;
  {
    auto db = Database::open(dir.path("db"), config.clone()).value();
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(
          db->put(b("r/" + std::to_string(10000 + i)), b(std::string(40, 'v')), 0, kForever));
    }
  }
  constexpr std::uint64_t kInTurn = UINT64_MAX;
  auto db = Database::open(dir.path("db"), config.clone()).value();
  std::map<std::uint64_t, std::vector<PrefixScanRow>> rows;
  for (std::uint64_t split : {kInTurn, std::uint64_t{0}}) {
    db->set_split_scan_bytes(split);
    rows[split] = db->scan_prefix(b("r/")).value();
  }
  ASSERT_EQ(rows[0].size(), 2000u);
  EXPECT_TRUE(rows[0] == rows[kInTurn]);
  db.reset();

  const std::string shard_2_error = damage_first_block(dir.path("db/shard-2"), 1);
  const std::string shard_3_error = damage_first_block(dir.path("db/shard-3"), 2);
  ASSERT_NE(shard_2_error, shard_3_error);
  db = Database::open(dir.path("db"), config.clone()).value();
  for (std::uint64_t split : {kInTurn, std::uint64_t{0}}) {
    SCOPED_TRACE(split);
    db->set_split_scan_bytes(split);
    const std::uint64_t reads_before = db->stats().value().reads;
    const auto failed = db->scan_prefix(b("r/"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), shard_2_error);
    EXPECT_EQ(db->stats().value().reads - reads_before, 3u);
  }
}

}  // namespace
}  // namespace nimbrook::engine
