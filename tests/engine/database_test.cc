/*
 * Tests of the engine's Database facade, each opening its own directory through `open_db`, which
 * records a failed open as a test failure. Reads are checked as bitemporal, by commit timestamp
 * (`as_of`) and by valid time (`valid_at`). Opens are checked for refusing a bad configuration, a
 * shard count that differs from the manifest and a second open of a locked directory, and a failed
 * open must leave the directory openable again. Durability is checked across reopens, including
 * logs with torn tails. Prefix scans are checked as they merge shards and many table files.
 * `put_many` must leave exactly what single puts would, and shard threads must carry their own
 * names.
 */
#include "engine/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "engine_test_util.h"
#include "error_log_lines.h"
#include "hasher.h"
#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/manifest.h"
#include "storage/wal.h"
#include "storage/wal_format.h"
#include "test_dir.h"
#include "util/file.h"

namespace nimbrook::engine {
namespace {

// The bytes of `s`, borrowed.
ByteView bytes_of(const std::string& s) {
  // The view borrows `s`'s buffer, so `s` must outlive it: the `PutItem`s built below point into
  // `keys` and `values`, which stay alive for the whole loop body.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A default `Config` gives four shards; the shard-count and stats tests below rely on that.
std::unique_ptr<Database> open_db(const std::string& path, Config c = Config{}) {
  auto db = Database::open(path, std::move(c));
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return std::move(*db);
}

TEST(Database, ReadsAreBitemporal) {
  TestDir dir;
  auto db = open_db(dir.path("db"));
  // "old" is valid over [100, 200) and "new" over [150, 300); the second put gets the larger
  // commit timestamp.
  auto t1 = db->put(b("k"), b("old"), 100, 200).value();
  auto t2 = db->put(b("k"), b("new"), 150, 300).value();
  ASSERT_LT(t1, t2);
  struct Row { std::optional<std::uint64_t> as_of, valid_at; std::optional<std::string> want; };
  // Traces: with no `as_of`, the newest version that is valid wins. At `valid_at` 120, "new" is
  // not valid until 150, so "old" answers. As of t1 only "old" exists, and at valid time 200 it
  // has already ended. As of t1 - 1 nothing exists yet.
  const Row rows[] = {
      {std::nullopt, std::nullopt, "new"},
      {t1, std::nullopt, "old"},
      {t1 - 1, std::nullopt, std::nullopt},
      {std::nullopt, 120, "old"},       // the newer version is not valid yet
      {std::nullopt, 200, "new"},
      {t1, 200, std::nullopt},          // valid_to is exclusive
      {std::nullopt, 300, std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = db->get(b("k"), row.as_of, row.valid_at).value();
    if (row.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(str(*got), *row.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  // An empty value is stored and read back as an empty value, which is not the same as an absent
  // key.
  db->put(b("e"), {}, 0, kForever).value();
  EXPECT_EQ(db->get(b("e")).value(), std::optional<Bytes>(Bytes{}));
}

TEST(Database, ShardCountMustMatchTheManifest) {
  TestDir dir;
  // The first open writes four shards into the manifest, so asking for eight on the same directory
  // must fail.
  open_db(dir.path("db"));
  Config c;
  c.shard_count = 8;
  auto again = Database::open(dir.path("db"), c);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            "manifest format error: manifest shard count 4 != config shard count 8");
}

TEST(Database, InvalidConfigurationCreatesNothing) {
  TestDir dir;
  Config c;
  c.shard_count = 0;
  auto db = Database::open(dir.path("db"), c);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(), "config error: shard_count must be > 0");
  // The configuration is checked before anything touches the disk: not even the database directory
  // is made.
  EXPECT_FALSE(util::path_exists(dir.path("db")).value());
}

TEST(Database, ASecondOpenOfTheSameDirectoryIsRefusedUntilTheFirstCloses) {
  TestDir dir;
  auto db = open_db(dir.path("db"));
  auto second = Database::open(dir.path("db"), Config{});
  ASSERT_FALSE(second.has_value());
  // The first open holds the directory, and the refusal is an I/O error; once `reset` closes the
  // first open, the directory opens again.
  EXPECT_EQ(second.error().kind(), ErrorKind::Io);
  db.reset();
  EXPECT_TRUE(Database::open(dir.path("db"), Config{}).has_value());
}

TEST(Database, WritesSurviveReopenAndTimestampsResumeAboveThem) {
  TestDir dir;
  for (bool group_commit : {true, false}) {
    SCOPED_TRACE(group_commit);
    // Each write path gets its own directory, so the two modes never share files.
    const std::string path = dir.path(group_commit ? "gc" : "shard");
    Config c = tiny_config(3);
    c.group_commit_enabled = group_commit;
    std::map<std::string, std::uint64_t> stamps;
    {
      auto db = open_db(path, c);
      for (int i = 0; i < 300; ++i) {
        std::string key = "key" + std::to_string(i);
        stamps[key] = db->put(b(key), b("value" + std::to_string(i)), 0, kForever).value();
      }
    }
    auto db = open_db(path, c);
    for (const auto& [key, ts] : stamps) {
      auto got = db->get(b(key)).value();
      ASSERT_TRUE(got.has_value()) << key;
      EXPECT_EQ(str(*got), "value" + key.substr(3));
      // Each recovered version keeps its own timestamp, so it must be hidden as of one tick before
      // it.
      EXPECT_FALSE(db->get(b(key), ts - 1).value().has_value())
          << "a version must not be visible before its own timestamp";
    }
    auto ts = db->put(b("key0"), b("again"), 0, kForever).value();
    // The timestamp counter restarts above every recovered timestamp, so a new put of "key0" is
    // ordered after the old one.
    EXPECT_GT(ts, stamps["key0"]);
  }
}

TEST(Database, ScanPrefixMergesShardsInKeyOrderUpToTheLimit) {
  TestDir dir;
  auto db = open_db(dir.path("db"));
  // The keys are written out of order and hash to different shards; the scan must return them
  // merged in key order.
  for (std::string key : {"a3", "b1", "a1", "a4", "a2"}) db->put(b(key), b(key), 0, kForever).value();
  auto rows = db->scan_prefix(b("a"), std::nullopt, std::nullopt, 3).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(str(rows[0].key), "a1");
  EXPECT_EQ(str(rows[1].key), "a2");
  EXPECT_EQ(str(rows[2].key), "a3");
  // A limit of 0 yields no rows. An empty prefix matches all five keys, "b1" included.
  EXPECT_TRUE(db->scan_prefix(b("a"), std::nullopt, std::nullopt, 0).value().empty());
  EXPECT_EQ(db->scan_prefix({}, std::nullopt, std::nullopt, std::nullopt).value().size(), 5u);
}

TEST(Database, StatsDoNotCountCallerThreadPuts) {
  TestDir dir;
  auto db = open_db(dir.path("db"));
  auto before = db->stats().value();
  EXPECT_EQ(before.shard_count, 4u);
  EXPECT_EQ(before.writes, 0u);
  db->put(b("k"), b("v"), 0, kForever).value();
  db->get(b("k")).value();
  auto after = db->stats().value();
  // With the default group commit, the put goes by the caller-thread path and is not counted in
  // `writes`, while the get is counted in `reads`.
  EXPECT_EQ(after.writes, 0u);
  EXPECT_EQ(after.reads, 1u);

  Config c;
  c.group_commit_enabled = false;
  // With group commit off, the put is sent to the shard thread, and that thread counts it.
  auto slow = open_db(dir.path("slow"), c);
  slow->put(b("k"), b("v"), 0, kForever).value();
  EXPECT_EQ(slow->stats().value().writes, 1u);
}

TEST(Database, FlushedDataIsReadThroughTableFilesAndExplained) {
  TestDir dir;
  // One tiny shard and 200 values of 40 bytes are enough to cause both flushes and compactions, so
  // reads go through table files.
  auto db = open_db(dir.path("db"), tiny_config(1));
  for (int i = 0; i < 200; ++i) {
    db->put(b("key" + std::to_string(i)), Bytes(40, 'x'), 0, kForever).value();
  }
  auto stats = db->stats().value();
  EXPECT_GT(stats.flushes, 0u);
  EXPECT_GT(stats.compactions, 0u);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(db->get(b("key" + std::to_string(i))).value(), std::optional<Bytes>(Bytes(40, 'x')));
  }
  auto explain = db->explain_get(b("key0")).value();
  EXPECT_EQ(explain.shard_id, 0u);
  // Once table files exist, the bloom filter gives an answer both for a key that is present and
  // for one that is absent.
  EXPECT_TRUE(explain.bloom_hit.has_value());
  auto miss = db->explain_get(b("absent-key")).value();
  EXPECT_TRUE(miss.bloom_hit.has_value());
}

TEST(Database, ExplainWithoutTableFilesHasNoBloomAnswer) {
  TestDir dir;
  auto db = open_db(dir.path("db"));
  db->put(b("k"), b("v"), 0, kForever).value();
  auto explain = db->explain_get(b("k")).value();
  EXPECT_FALSE(explain.bloom_hit.has_value());
  EXPECT_FALSE(explain.sstable_block.has_value());
  // The shard is the key's `fnv_mix_hash64` value modulo the four default shards.
  EXPECT_EQ(explain.shard_id, fnv_mix_hash64(b("k")) % 4);
}

// What a crash can leave at the end of a log: half a header, zero bytes
// where the file grew but its pages never reached the disk, or a frame cut
// short whose payload holds a whole frame. Each is cut off with a warning
// naming the file and the offset, and later writes survive.
TEST(Database, ATornLogTailIsCutOffSoLaterWritesSurvive) {
  // Builds the exact bytes of one log record frame, the same way the log encodes a put.
  auto frame_of = [](std::string_view key, std::uint64_t ts, const Bytes& value) {
    return storage::encode_record_frame(ledger::encode_internal_key(b(key), ts),
                                        ledger::FactValue::encode(0, kForever, value), std::nullopt,
                                        std::nullopt)
        .value();
  };
  // A frame whose value holds another whole frame, with its last 3 bytes cut off. The outer frame
  // then runs past the end of the file even though a whole frame lies inside it, and that must
  // count as a torn tail, not as damage followed by a whole frame.
  Bytes holds_frame = frame_of("y", 10, frame_of("x", 9, b("inside")));
  holds_frame.resize(holds_frame.size() - 3);
  struct Row {
    const char* name;
    Bytes tail;
    std::string why;
  };
  const Row rows[] = {
      {"half a header", b("\x4c\x41\x57\x53\x10"), "a frame header cut short"},
      {"zero bytes", Bytes(4096, 0x00), "zero bytes to the end of the file"},
      {"a frame cut short holding a whole frame", holds_frame, "frame runs past the end of the file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    const std::string path = dir.path("db");
    Config c;
    c.shard_count = 1;
    { open_db(path, c)->put(b("a"), b("1"), 0, kForever).value(); }
    const std::string wal = path + "/shard-0/shard-0.wal";
    // The size of the intact log is the offset where the appended tail starts, and the warning
    // must name that offset.
    const std::uint64_t whole = util::read_file(wal).value().size();
    {
      auto f = util::File::open_append(wal).value();
      ASSERT_TRUE(f.write_all(row.tail).has_value());
    }
    {
      // Only the second open, which finds the tail, runs while warnings are captured; it must log
      // exactly this one line.
      test_support::ErrorLogLines warnings(util::LogLevel::Warn);
      open_db(path, c)->put(b("b"), b("2"), 0, kForever).value();
      EXPECT_EQ(warnings.lines(),
                std::vector<std::string>{"log " + wal + ": cutting a torn tail of " +
                                         std::to_string(row.tail.size()) + " bytes at offset " +
                                         std::to_string(whole) + " (" + row.why + ")"});
    }
    // A third open finds the cut log holding both the write made before the tail and the write
    // made after the cut.
    auto db = open_db(path, c);
    EXPECT_EQ(db->get(b("a")).value(), std::optional<Bytes>(b("1")));
    EXPECT_EQ(db->get(b("b")).value(), std::optional<Bytes>(b("2")));
  }
}

TEST(Database, AFailedOpenStopsWhatItStartedAndCanBeRetried) {
  TestDir dir;
  const std::string path = dir.path("db");
  Config c;
  c.shard_count = 2;
  { open_db(path, c)->put(b("a"), b("1"), 0, kForever).value(); }
  // Shard 1's log is replaced by a directory: shard 0 opens and starts, shard 1 fails.
  const std::string wal = path + "/shard-1/shard-1.wal";
  std::filesystem::remove(wal);
  std::filesystem::create_directory(wal);
  // Shard 0 has already started when shard 1 fails. The retry below succeeds only if the failed
  // open stopped shard 0 and gave up the directory.
  auto failed = Database::open(path, c);
  ASSERT_FALSE(failed.has_value());
  std::filesystem::remove(wal);
  auto db = open_db(path, c);
  EXPECT_EQ(db->get(b("a")).value(), std::optional<Bytes>(b("1")));
}


TEST(Database, PrefixScansOverManyTableFilesFindExactlyTheMatchingKeys) {
  TestDir dir;
  Config c = tiny_config(1);
  // With compaction held off, the data stays spread over many level-0 files, each covering its own
  // key range.
  c.compaction_l0_threshold = 100;  // keep many level-0 files with disjoint ranges
  auto db = open_db(dir.path("db"), c);
  std::vector<std::string> keys;
  for (char group : {'a', 'b', 'c'}) {
    for (int i = 0; i < 60; ++i) keys.push_back(std::string(1, group) + std::to_string(100 + i));
  }
  // "b" is equal to a whole prefix, and "b\xff\xff" sits just below the upper bound that the
  // prefix "b" scans to.
  keys.push_back("b");        // a key equal to a prefix
  keys.push_back("b\xff\xff");  // a key right below the prefix's upper bound
  for (const auto& key : keys) db->put(b(key), b(key), 0, kForever).value();
  ASSERT_GT(db->stats().value().flushes, 3u);
  // The prefixes include some that match nothing ("d", "\xff") and some that end in 0xff bytes.
  for (std::string prefix : {"", "a", "b", "b1", "b15", "c159", "d", "b\xff", "\xff"}) {
    std::vector<std::string> want;
    for (const auto& key : keys) {
      // The expected rows come from a plain byte-wise prefix test on every key that was written,
      // then sorted.
      if (key.compare(0, prefix.size(), prefix) == 0) want.push_back(key);
    }
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    const auto rows = db->scan_prefix(b(prefix)).value();
    for (const auto& row : rows) got.push_back(str(row.key));
    EXPECT_EQ(got, want) << "prefix " << prefix;
  }
}

// Internal key order is not user key order around 0x00 bytes: a table file
// holding "p", "p\0" and "p\0\0" ends with a version of "p", the smallest of
// them. Scans must still find every flushed row of every prefix.
TEST(Database, PrefixScansFindFlushedRowsOfKeysHoldingZeroBytes) {
  using namespace std::string_literals;
  TestDir dir;
  const std::string path = dir.path("db");
  Config c = tiny_config(1);
  c.compaction_l0_threshold = 100;  // many level-0 files, each with its own bounds
  std::map<std::string, std::pair<std::uint64_t, std::string>> newest;
  std::map<std::string, std::pair<std::uint64_t, std::string>> at_middle;
  std::uint64_t middle = 0;
  {
    auto db = open_db(path, c);
    const std::vector<std::string> first_keys = {"p"s, "p\0"s, "p\0\0"s};
    const std::vector<std::string> later_keys = {"p"s, "p\0"s, "p\0\0"s, "p\0q"s, "p\x01"s, "o"s, "q"s};
    // Rounds 0 to 99 cycle through the three zero-byte keys, and rounds 100 to 159 through all
    // seven keys. For example, round 100 takes 100 % 7 = 2, which is "p\0\0".
    for (int round = 0; round < 160; ++round) {
      const auto& keys = round < 100 ? first_keys : later_keys;
      const std::string& key = keys[static_cast<std::size_t>(round) % keys.size()];
      const std::string value = "v" + std::to_string(round) + std::string(24, '.');
      const std::uint64_t ts = db->put(b(key), b(value), 0, kForever).value();
      newest[key] = {ts, value};
      // `at_middle` copies the newest version of each key as of round 99; it is compared later
      // with a scan `as_of` that round's timestamp.
      if (round == 99) {
        middle = ts;
        at_middle = newest;
      }
    }
    ASSERT_GT(db->stats().value().flushes, 5u);
  }
  auto db = open_db(path, c);  // the bounds now come from the manifest
  for (const std::string& prefix : {""s, "p"s, "p\0"s, "p\0\0"s, "p\0q"s, "p\x01"s, "o"s}) {
    for (const bool latest : {true, false}) {
      SCOPED_TRACE(testing::Message() << "prefix of " << prefix.size() << " bytes, "
                                      << (latest ? "latest" : "as of the middle"));
      std::vector<PrefixScanRow> want;
      // `std::map` orders `std::string` keys byte by byte, so `want` comes out in the order the
      // scan must return rows.
      for (const auto& [key, version] : latest ? newest : at_middle) {
        if (key.starts_with(prefix)) want.push_back({b(key), b(version.second), version.first});
      }
      const auto as_of = latest ? std::nullopt : std::optional<std::uint64_t>(middle);
      EXPECT_EQ(db->scan_prefix(b(prefix), as_of).value(), want);
    }
  }
}

// The rows of full scans as of 0, 7, 14, ... 700.
std::vector<PrefixScanRow> scans_as_of_every_7th(Database& db) {
  std::vector<PrefixScanRow> out;
  // 101 full scans, as of timestamps 0 to 700 in steps of 7, so that both databases are compared
  // at many past moments.
  for (std::uint64_t as_of = 0; as_of <= 700; as_of += 7) {
    const std::vector<PrefixScanRow> rows = db.scan_prefix({}, as_of).value();
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// Runs `items` through put_many on one database and through one put each on
// another, opened alike; both must give the same timestamps, the same stored
// versions, the same counters and, once closed, the same files.
TEST(Database, PutManyWritesEachItemAsItsOwnPutWould) {
  Config caller_thread = tiny_config(3);
  caller_thread.memtable_max_bytes = 4096;  // the caller-thread path declines now and then
  Config shard_thread = caller_thread;
  shard_thread.group_commit_enabled = false;
  for (const Config& config : {caller_thread, shard_thread}) {
    SCOPED_TRACE(config.group_commit_enabled);
    std::vector<std::string> keys, values;
    for (int i = 0; i < 600; ++i) {
      // `i * 7 % 90` sends the 600 puts over 90 keys, each written several times. For example, i =
      // 13 gives 91 % 90 = 1, which is "key1".
      keys.push_back("key" + std::to_string(i * 7 % 90));
      // Every eleventh value is empty. `valid_from` cycles 0 to 4, every third `valid_to` is
      // `kForever`, and `opt_b` is 1 on even items.
      values.push_back(i % 11 == 0 ? std::string() : "value " + std::to_string(i));
    }
    std::vector<PutItem> items;
    for (int i = 0; i < 600; ++i) {
      items.push_back({bytes_of(keys[i]), bytes_of(values[i]), static_cast<std::uint64_t>(i % 5),
                       i % 3 == 0 ? kForever : 100 + static_cast<std::uint64_t>(i),
                       i % 2 == 0 ? std::optional<std::uint64_t>(1) : std::nullopt});
    }
    TestDir dir;
    std::vector<std::uint64_t> one_each, many;
    std::vector<PrefixScanRow> one_each_rows, many_rows;
    DatabaseStats one_each_stats, many_stats;
    {
      auto db = open_db(dir.path("one-each"), config);
      for (const PutItem& item : items) {
        one_each.push_back(db->put(item.key, Bytes(item.value.begin(), item.value.end()),
                                   item.valid_from, item.valid_to, item.opt_b)
                               .value());
      }
      one_each_rows = scans_as_of_every_7th(*db);
      one_each_stats = db->stats().value();
    }
    {
      auto db = open_db(dir.path("many"), config);
      // Batches of at most 128 items: 600 items give 128, 128, 128, 128 and 88.
      for (std::size_t at = 0; at < items.size(); at += 128) {
        const std::size_t n = std::min<std::size_t>(128, items.size() - at);
        const std::vector<std::uint64_t> stamps = db->put_many(std::span(items).subspan(at, n)).value();
        many.insert(many.end(), stamps.begin(), stamps.end());
      }
      many_rows = scans_as_of_every_7th(*db);
      many_stats = db->stats().value();
    }
    EXPECT_EQ(many, one_each);
    EXPECT_EQ(many_rows, one_each_rows);
    EXPECT_GT(many_stats.flushes, 0u);
    EXPECT_EQ(many_stats.writes, one_each_stats.writes);
    EXPECT_EQ(many_stats.flushes, one_each_stats.flushes);
    EXPECT_EQ(many_stats.compactions, one_each_stats.compactions);
    // Both directories must hold the same files with the same bytes; each file under "many" is
    // matched by its relative path under "one-each".
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path("many"))) {
      if (!entry.is_regular_file()) continue;
      const auto relative = std::filesystem::relative(entry.path(), dir.path("many"));
      const auto other = std::filesystem::path(dir.path("one-each")) / relative;
      EXPECT_EQ(util::read_file(entry.path().string()).value(),
                util::read_file(other.string()).value())
          << relative;
    }
  }
}

// The names the kernel keeps (at most 15 bytes) of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Each entry under /proc/self/task is one thread of this process, and its `comm` file holds that
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);  // /proc files report no size
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Database, ThreadNamesKeepTheirShardNumber) {
  TestDir dir;
  Config c;
  c.shard_count = 12;
  auto db = open_db(dir.path("db"), c);
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    // Each shard has two named threads, one "nb-shard-" and one "nb-gwal-", both ending in the
    // shard number; 12 shards make 24 names.
    expected.push_back("nb-shard-" + std::to_string(i));
    expected.push_back("nb-gwal-" + std::to_string(i));
  }
  auto count = [](const std::vector<std::string>& names, const std::string& name) {
    return std::count(names.begin(), names.end(), name);
  };
  // Each thread names itself as it starts.
  std::vector<std::string> names;
  // Polls for up to 500 tries of 10 ms, about five seconds, until every expected name has shown
  // up.
  for (int tries = 0; tries < 500; ++tries) {
    names = thread_names();
    if (std::ranges::all_of(expected, [&](const auto& name) { return count(names, name) != 0; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Each name must appear exactly once. The numbers 10 and 11 must not be cut off by the kernel's
  // 15-byte limit, or two shards would share a name.
  for (const std::string& name : expected) EXPECT_EQ(count(names, name), 1) << name;
}

TEST(Database, PutManyStopsAtTheFirstFailingItemAndKeepsTheOnesBefore) {
  TestDir dir;
  auto db = open_db(dir.path("db"));
  // A record larger than a log frame can hold is refused by the shard.
  const std::string huge(storage::kWalMaxPayloadBytes, 'x');
  const std::string before = "before", huge_key = "huge", after = "after";
  const std::vector<PutItem> items = {{bytes_of(before), bytes_of(before), 0, kForever, 1},
                                      {bytes_of(huge_key), bytes_of(huge), 0, kForever, 1},
                                      {bytes_of(after), bytes_of(after), 0, kForever, 1}};
  auto written = db->put_many(items);
  ASSERT_FALSE(written.has_value());
  // The same item written alone fails too, and the batch must report the very same error text.
  auto alone = db->put(bytes_of(huge_key), Bytes(huge.begin(), huge.end()), 0, kForever, 1);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(written.error().to_string(), alone.error().to_string());
  // The item before the failing one stays written; the one after it is never written.
  EXPECT_EQ(db->get(bytes_of(before)).value(), std::optional<Bytes>(b(before)));
  EXPECT_FALSE(db->get(bytes_of(after)).value().has_value());
}

}  // namespace
}  // namespace nimbrook::engine
