/*
 * Tests the level manager: how it describes table files added to level 0, when needs_compaction
 * picks a level, how execute_compaction merges inputs into size-cut output files with fresh
 * numbers, and how levels are rebuilt from manifest records. The fixture writes tables from lists
 * of Fact into a temporary directory, opens them, and reads back every stored version, so contents
 * can be compared before and after. Tests build a manager either empty or from manifest records,
 * then call add_l0_file, needs_compaction, execute_compaction and remove_obsolete_files in that
 * order. Failure cases check that levels, file names, the number counter and the files on disk are
 * left exactly as they were.
 */
#include "storage/level_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "hasher.h"
#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/sstable_builder.h"
#include "test_dir.h"
#include "util/file.h"

namespace nimbrook::storage {
namespace {

// Block size handed to build_sstable and execute_compaction for full-size tables; some tests pass
// 256 instead to get many blocks from few entries.
constexpr std::uint64_t kBlockBytes = 16384;
constexpr std::uint64_t kBitsPerKey = 10;
// Budget of level 1; level_budget(1) returns exactly this, and level_budget(3) returns it times
// kMultiplier squared.
constexpr std::uint64_t kBase = 10485760;
constexpr std::uint64_t kMultiplier = 10;
// Output size target for compactions unless a test passes its own; it is far above what any of
// these tests writes.
constexpr std::uint64_t kTarget = 67108864;
// Largest u64: used as the second field of every encoded value and as a recorded file size that
// exceeds any level budget.
constexpr std::uint64_t kLevelForever = std::numeric_limits<std::uint64_t>::max();

using Bytes = std::vector<std::uint8_t>;

Bytes level_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One stored version, as tests write and read them back.
struct Fact {
  // User key as text; may hold 0x00 bytes, built with an explicit length.
  std::string key;
  std::uint64_t ts;
  std::string value;
  bool operator==(const Fact&) const = default;
  // Plain field order, used only to sort all stored versions so two sets can be compared; it is
  // not the order of internal keys.
  bool operator<(const Fact& o) const {
    return std::tie(key, ts, value) < std::tie(o.key, o.ts, o.value);
  }
};

// Lets gtest print a Fact as key@ts=value in failure messages.
std::ostream& operator<<(std::ostream& os, const Fact& f) {
  return os << f.key << "@" << f.ts << "=" << f.value;
}

// Encodes one Fact as an sstable entry: internal key from user key and timestamp, value from the
// text with 0 and kLevelForever as its other fields.
SsTableEntry entry_of(const Fact& f) {
  return {ledger::encode_internal_key(level_bytes(f.key), f.ts),
          ledger::FactValue::encode(0, kLevelForever, level_bytes(f.value))};
}

// Inverse of entry_of; both decodes use value(), so it is only called on entries known to decode.
Fact fact_of(const SsTableEntry& e) {
  auto key = ledger::decode_internal_key(e.first).value();
  auto value = ledger::FactValue::decode(e.second).value();
  return {std::string(key.user_key.begin(), key.user_key.end()), key.commit_ts,
          std::string(value.value.begin(), value.value.end())};
}

class LevelManagerTest : public ::testing::Test {
 protected:
  // Writes a table file of `facts` (sorted here) and opens it.
  SsTableReader table(const std::string& name, std::vector<Fact> facts) {
    // Entries are ordered by their encoded internal keys before build_sstable, so tests can list
    // facts in any order; Fact's own operator< would give another order.
    std::sort(facts.begin(), facts.end(), [](const Fact& a, const Fact& b) {
      return entry_of(a).first < entry_of(b).first;
    });
    std::vector<SsTableEntry> entries;
    for (const Fact& f : facts) entries.push_back(entry_of(f));
    // EXPECT rather than ASSERT because this helper returns a value; a failed build still marks
    // the test failed before the open below.
    EXPECT_TRUE(build_sstable(dir_.path(name), entries, kBlockBytes, kBitsPerKey, hasher_));
    return SsTableReader::open(dir_.path(name)).value();
  }

  // A fresh manager over the fixture directory with 7 levels by default; target may be lowered so
  // compactions cut many small outputs.
  LevelManager manager(std::uint64_t max_levels = 7, std::uint64_t target = kTarget) {
    return LevelManager(dir_.root(), max_levels, kBase, kMultiplier, target);
  }

  // Rebuilds a manager from manifest records; the Result is returned so tests can check the exact
  // error for bad records.
  Result<LevelManager> reopen(const std::vector<std::vector<ManifestLevelFile>>& levels,
                              std::uint64_t max_levels = 7) {
    return LevelManager::from_manifest_levels(dir_.root(), levels, max_levels, kBase, kMultiplier,
                                              kTarget);
  }

  // Reads every entry of one table in file order and decodes it.
  static std::vector<Fact> facts_in(const SsTableReader& reader) {
    std::vector<Fact> out;
    const std::vector<SsTableEntry> entries = reader.iter_all_entries().value();
    for (const SsTableEntry& e : entries) out.push_back(fact_of(e));
    return out;
  }

  // Every stored version in every level, sorted.
  static std::vector<Fact> all_facts(const LevelManager& m) {
    std::vector<Fact> out;
    for (const auto& level : m.levels()) {
      for (const LevelFile& file : level) {
        for (Fact& f : facts_in(file.reader)) out.push_back(std::move(f));
      }
    }
    // Sorting makes the result independent of which level or file holds each version.
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::string> names(const std::vector<LevelFile>& level) {
    std::vector<std::string> out;
    for (const LevelFile& f : level) out.push_back(f.info.file_name);
    return out;
  }

  // Checks the fixture directory directly, independent of what the manager believes.
  bool on_disk(const std::string& name) const {
    return std::filesystem::exists(dir_.path(name));
  }

  TestDir dir_;
  // The same hasher is used for tables written here and for compaction outputs, so files can be
  // compared byte for byte.
  FnvMixHasher hasher_;
};

// A flush describes its file from the entries it wrote; the description must
// be the one read back from the file, also for keys holding 0x00 bytes and
// for an entry whose internal key does not decode.
TEST_F(LevelManagerTest, AFileDescribedFromItsWrittenEntriesMatchesTheFileItself) {
  const Bytes undecodable = {'x', 'y'};  // shorter than any internal key
  // Four runs: ordinary keys with two versions of "k", a single entry, user keys that differ only
  // by trailing 0x00 bytes, and an entry whose key does not decode.
  const std::vector<std::vector<SsTableEntry>> cases = {
      {entry_of({"a", 1, "x"}), entry_of({"k", 2, "y"}), entry_of({"k", 3, ""})},
      {entry_of({"only", 9, "v"})},
      {entry_of({std::string("a\0", 2), 4, "z"}), entry_of({std::string("a\0\0", 3), 1, "w"})},
      {{undecodable, ledger::FactValue::encode(0, kLevelForever, level_bytes("u"))}},
  };
  int n = 0;
  for (auto entries : cases) {
    std::ranges::sort(entries);  // as a memtable hands them to the flush
    // Each case gets its own file, l0-1.sst to l0-4.sst.
    const std::string name = "l0-" + std::to_string(++n) + ".sst";
    ASSERT_TRUE(build_sstable(dir_.path(name), entries, kBlockBytes, kBitsPerKey, hasher_));
    // Reference description: the manager works it out by reading the opened file.
    LevelManager read_back = manager();
    read_back.add_l0_file(SsTableReader::open(dir_.path(name)).value());
    LevelManager from_entries = manager();
    // The description is given instead from the first and last internal keys of the sorted run, as
    // a flush has them at hand; both managers must agree on every field.
    from_entries.add_l0_file(SsTableReader::open(dir_.path(name)).value(),
                             sorted_key_range(entries.front().first, entries.back().first));
    const LevelFileInfo& want = read_back.levels()[0][0].info;
    const LevelFileInfo& got = from_entries.levels()[0][0].info;
    EXPECT_EQ(got.file_name, want.file_name);
    EXPECT_EQ(got.min_key, want.min_key) << name;
    EXPECT_EQ(got.max_key, want.max_key) << name;
    EXPECT_EQ(got.file_size, want.file_size);
  }
}

TEST_F(LevelManagerTest, FlushedFilesAreDescribedFromTheFileItself) {
  LevelManager m = manager();
  // Facts are listed out of key order; table() sorts them, and the bounds come out as user keys
  // "a" and "c", not as internal keys.
  m.add_l0_file(table("l0-1.sst", {{"b", 1, "x"}, {"a", 2, "y"}, {"c", 3, ""}}));
  // A table with no entries is accepted into level 0; its bounds are empty and its size is the
  // fixed size checked below.
  m.add_l0_file(table("l0-2.sst", {}));
  ASSERT_EQ(m.levels()[0].size(), 2u);
  const LevelFileInfo& first = m.levels()[0][0].info;
  EXPECT_EQ(first.file_name, "l0-1.sst");
  EXPECT_EQ(first.min_key, level_bytes("a"));
  EXPECT_EQ(first.max_key, level_bytes("c"));
  EXPECT_EQ(first.file_size, std::filesystem::file_size(dir_.path("l0-1.sst")));
  const LevelFileInfo& empty = m.levels()[0][1].info;
  EXPECT_TRUE(empty.min_key.empty());
  EXPECT_TRUE(empty.max_key.empty());
  EXPECT_EQ(empty.file_size, 53u);
  // file_names lists level 0 in the order files were added.
  EXPECT_EQ(m.file_names(), (std::vector<std::string>{"l0-1.sst", "l0-2.sst"}));

  std::vector<SsTableReader> readers;
  readers.push_back(table("l0-3.sst", {{"q", 1, "v"}}));
  readers.push_back(table("l0-4.sst", {{"p", 2, "v"}}));
  // from_sstables places every reader in level 0 in the order given: "q" stays before "p", and
  // max_levels 3 creates three levels.
  LevelManager from = LevelManager::from_sstables(dir_.root(), std::move(readers), 3, kBase,
                                                  kMultiplier, kTarget);
  EXPECT_EQ(from.levels().size(), 3u);
  EXPECT_EQ(names(from.levels()[0]), (std::vector<std::string>{"l0-3.sst", "l0-4.sst"}));
}

TEST_F(LevelManagerTest, NeedsCompactionComparesLevelZeroCountAndLevelBudgets) {
  // One real table is copied under every recorded name, since reopening opens each file; the sizes
  // that drive the budgets come only from the records.
  table("t.sst", {{"k", 1, "v"}});
  struct Row {
    std::uint64_t max_levels;
    std::vector<std::vector<std::uint64_t>> sizes;  // one entry per file, per level
    std::optional<CompactionPick> expected;
  };
  // Eight files in level 0 do not trigger a pick with threshold 8, nine do; each file's recorded
  // size is 1.
  const std::vector<std::uint64_t> eight(8, 1), nine(9, 1);
  // Level budgets are compared with the sum of a level's sizes and a pick needs strictly more: two
  // files of 5242880 sum to kBase exactly and give nothing, one more byte picks {1, 2}. Level 0
  // wins over an over-budget level 1, a shallower level wins over a deeper one, and the last level
  // (index max_levels - 1) is never picked, even at kLevelForever.
  const Row rows[] = {
      {7, {eight}, std::nullopt},
      {7, {nine}, CompactionPick{0, 1}},
      {7, {nine, {kBase + 1}}, CompactionPick{0, 1}},
      {7, {{}, {5242880, 5242880}}, std::nullopt},
      {7, {{}, {5242880, 5242881}}, CompactionPick{1, 2}},
      {7, {{}, {}, {104857600}}, std::nullopt},
      {7, {{}, {}, {104857601}}, CompactionPick{2, 3}},
      {7, {{}, {}, {104857601}, {kLevelForever}}, CompactionPick{2, 3}},
      {7, {{}, {}, {}, {}, {}, {kLevelForever}}, CompactionPick{5, 6}},
      {7, {{}, {}, {}, {}, {}, {}, {kLevelForever}}, std::nullopt},
      {3, {{}, {kBase + 1}}, CompactionPick{1, 2}},
      {3, {{}, {}, {kLevelForever}}, std::nullopt},
      {2, {eight, {kLevelForever}}, std::nullopt},
      {2, {nine, {kLevelForever}}, CompactionPick{0, 1}},
  };
  for (const Row& row : rows) {
    std::vector<std::vector<ManifestLevelFile>> levels;
    int n = 0;
    for (std::size_t i = 0; i < row.sizes.size(); ++i) {
      levels.emplace_back();
      for (std::uint64_t size : row.sizes[i]) {
        const std::string name = "f" + std::to_string(n++) + ".sst";
        std::filesystem::copy_file(dir_.path("t.sst"), dir_.path(name),
                                   std::filesystem::copy_options::overwrite_existing);
        // Record fields: file name, level index, smallest and largest user key, recorded size.
        levels.back().push_back({name, i, level_bytes("k"), level_bytes("k"), size});
      }
    }
    Result<LevelManager> m = reopen(levels, row.max_levels);
    ASSERT_TRUE(m) << m.error().to_string();
    // 8 is the level-0 file count that may be reached without a pick.
    EXPECT_EQ(m->needs_compaction(8), row.expected) << "row with max_levels " << row.max_levels
                                                    << " and " << n << " files";
  }
  // Each level's budget is kBase times kMultiplier to the power level - 1.
  EXPECT_EQ(manager().level_budget(1), kBase);
  EXPECT_EQ(manager().level_budget(3), kBase * 100);
  // Budgets wrap around in u64 rather than saturating.
  EXPECT_EQ(manager(30).level_budget(20), kBase * [] {
    std::uint64_t p = 1;
    // 10^19 still fits in u64; only the product with kBase wraps, and the expected value is
    // computed with the same wrapping multiply.
    for (int i = 0; i < 19; ++i) p *= 10;
    return p;
  }());
}

TEST_F(LevelManagerTest, CompactingLevelZeroKeepsEveryVersionAndHandsBackTheInputs) {
  LevelManager m = manager();
  m.add_l0_file(table("l0-1.sst", {{"a", 1, "a1"}, {"k", 2, "k2"}, {"k", 3, ""}}));
  m.add_l0_file(table("l0-2.sst", {{"k", 4, "k4"}, {"b", 5, "b5"}, {"z", 6, "z6"}}));
  const std::vector<Fact> before = all_facts(m);

  // The number counter: each output takes the current value as its number, and the counter is
  // advanced past it.
  std::uint64_t next = 17;
  Result<CompactionOutcome> out =
      m.execute_compaction({0, 1}, kBlockBytes, kBitsPerKey, hasher_, next);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->removed, 2u);
  EXPECT_EQ(out->created, 1u);
  EXPECT_EQ(out->obsolete_files, (std::vector<std::string>{"l0-1.sst", "l0-2.sst"}));
  EXPECT_EQ(next, 18u);
  EXPECT_TRUE(m.levels()[0].empty());
  // Output names are "l" + target level + "-" + number, here l1-17.sst.
  ASSERT_EQ(names(m.levels()[1]), (std::vector<std::string>{"l1-17.sst"}));

  const LevelFile& output = m.levels()[1][0];
  EXPECT_EQ(output.info.min_key, level_bytes("a"));
  EXPECT_EQ(output.info.max_key, level_bytes("z"));
  EXPECT_EQ(output.info.file_size, std::filesystem::file_size(dir_.path("l1-17.sst")));
  // Old versions and empty values survive, in internal key order.
  EXPECT_EQ(facts_in(output.reader),
            (std::vector<Fact>{{"a", 1, "a1"}, {"b", 5, "b5"}, {"k", 2, "k2"}, {"k", 3, ""},
                               {"k", 4, "k4"}, {"z", 6, "z6"}}));
  // Nothing was lost or duplicated: the sorted versions across all levels are unchanged.
  EXPECT_EQ(all_facts(m), before);

  // The inputs are still on disk until the caller says so.
  EXPECT_TRUE(on_disk("l0-1.sst"));
  EXPECT_TRUE(on_disk("l0-2.sst"));
  // Removing the inputs is the caller's step, done only after the new levels are in place.
  remove_obsolete_files(dir_.root(), out->obsolete_files);
  EXPECT_FALSE(on_disk("l0-1.sst"));
  EXPECT_FALSE(on_disk("l0-2.sst"));
  // With level 0 empty and level 1 far below its budget, nothing further is picked.
  EXPECT_EQ(m.needs_compaction(8), std::nullopt);
}

TEST_F(LevelManagerTest, SameInternalKeyInBothLevelsKeepsTheShallowerValueOnce) {
  // An empty manifest reopens without error.
  Result<LevelManager> m = reopen({});
  ASSERT_TRUE(m);
  // Level 1 first: a file holding k@5 = "old", then compaction from level 0.
  table("l1-1.sst", {{"k", 5, "old"}, {"m", 1, "m1"}});
  // The level-1 file is written first and then named by a record, as a manifest would list it.
  m = reopen({{}, {{"l1-1.sst", 1, level_bytes("k"), level_bytes("m"), 100}}});
  ASSERT_TRUE(m);
  // Same internal key k@5 as in level 1, with another value, now in level 0.
  m->add_l0_file(table("l0-2.sst", {{"k", 5, "new"}, {"k", 6, "k6"}}));
  std::uint64_t next = 3;
  Result<CompactionOutcome> out =
      m->execute_compaction({0, 1}, kBlockBytes, kBitsPerKey, hasher_, next);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->removed, 1u) << "overlapping target files are not counted";
  // Obsolete files list the source-level inputs first, then the overlapping target files.
  EXPECT_EQ(out->obsolete_files, (std::vector<std::string>{"l0-2.sst", "l1-1.sst"}));
  ASSERT_EQ(names(m->levels()[1]), (std::vector<std::string>{"l1-3.sst"}));
  // k@5 appears once, with the level-0 value "new"; the level-1 copy "old" is dropped.
  EXPECT_EQ(facts_in(m->levels()[1][0].reader),
            (std::vector<Fact>{{"k", 5, "new"}, {"k", 6, "k6"}, {"m", 1, "m1"}}));
}

TEST_F(LevelManagerTest, OnlyTargetFilesOverlappingTheInputRangeAreMerged) {
  table("l1-1.sst", {{"a", 1, "a1"}, {"c", 2, "c2"}});  // max_key = input's min
  table("l1-2.sst", {{"m", 3, "m3"}});                  // inside nothing: stays
  table("l1-3.sst", {{"x", 4, "x4"}});                  // after the input: stays
  table("l1-4.sst", {{"e", 5, "e5"}, {"f", 6, "f6"}});  // min_key = input's max
  // Records are listed out of key order (l1-4 before l1-2); after the compaction level 1 is
  // ordered by smallest key.
  Result<LevelManager> m =
      reopen({{},
              {{"l1-1.sst", 1, level_bytes("a"), level_bytes("c"), 10},
               {"l1-4.sst", 1, level_bytes("e"), level_bytes("f"), 10},
               {"l1-2.sst", 1, level_bytes("m"), level_bytes("m"), 10},
               {"l1-3.sst", 1, level_bytes("x"), level_bytes("x"), 10}}});
  ASSERT_TRUE(m);
  m->add_l0_file(table("l0-5.sst", {{"c", 7, "c7"}, {"d", 8, "d8"}}));
  m->add_l0_file(table("l0-6.sst", {{"e", 9, "e9"}}));
  std::uint64_t next = 7;
  Result<CompactionOutcome> out =
      m->execute_compaction({0, 1}, kBlockBytes, kBitsPerKey, hasher_, next);
  ASSERT_TRUE(out);
  // The input range is c..e; files whose bounds only touch it (max "c", min "e") count as
  // overlapping and are merged, while "m" and "x" files are left alone.
  EXPECT_EQ(out->obsolete_files,
            (std::vector<std::string>{"l0-5.sst", "l0-6.sst", "l1-1.sst", "l1-4.sst"}));
  // Level 1 is sorted by smallest key again; the untouched files are the same.
  EXPECT_EQ(names(m->levels()[1]), (std::vector<std::string>{"l1-7.sst", "l1-2.sst", "l1-3.sst"}));
  EXPECT_EQ(facts_in(m->levels()[1][0].reader),
            (std::vector<Fact>{{"a", 1, "a1"}, {"c", 2, "c2"}, {"c", 7, "c7"}, {"d", 8, "d8"},
                               {"e", 5, "e5"}, {"e", 9, "e9"}, {"f", 6, "f6"}}));
  // The untouched file keeps the size from its record rather than one read from disk.
  EXPECT_EQ(m->levels()[1][1].info.file_size, 10u) << "untouched files keep their records";
}

// A compaction writes exactly the files that sorting all input entries
// (stable, source level first), dropping repeated internal keys and cutting
// at the target size gives: same names, same bytes. Inputs with keys whose
// versions interleave (0x00 bytes) are merged another way; the files must
// still be the same.
TEST_F(LevelManagerTest, CompactionWritesTheFilesASortOfAllInputsGives) {
  struct Case {
    std::string what;
    bool sound;  // whether the inputs can be read as sound blocks
    std::vector<std::vector<SsTableEntry>> l0;
    std::vector<SsTableEntry> l1;
  };
  // Builds a sorted run from facts; the pair comparison orders by internal key first.
  auto entries_of = [](std::vector<Fact> facts) {
    std::vector<SsTableEntry> out;
    for (const Fact& f : facts) out.push_back(entry_of(f));
    std::ranges::sort(out);
    return out;
  };
  std::vector<Fact> many;
  // 300 versions spread over 97 user keys, timestamps 100 to 399, values 0 to 39 bytes long,
  // enough to pass kSmallTarget several times.
  for (int i = 0; i < 300; ++i) many.push_back({"key" + std::to_string(i % 97), 100 + static_cast<std::uint64_t>(i), std::string(i % 40, 'v')});
  const std::string zero_key("k\0\0\0\0\0\0\0\0\x03", 10);
  std::vector<Case> cases = {
      {"overlapping files with repeated internal keys", true,
       {entries_of({{"a", 1, "a1"}, {"k", 2, "first"}, {"m", 3, "m3"}}),
        entries_of({{"k", 2, "second"}, {"k", 4, "k4"}, {"z", 9, ""}})},
       entries_of({{"k", 2, "third"}, {"k", 4, "old"}, {"n", 1, "n1"}})},
      {"many versions cut into several outputs", true,
       {entries_of(std::vector<Fact>(many.begin(), many.begin() + 150)),
        entries_of(std::vector<Fact>(many.begin() + 150, many.end()))},
       entries_of({{"key5", 1, "l1"}, {"key50", 2, "l1"}})},
      {"versions of two keys interleaved", false,
       {entries_of({{"k", 2, "k2"}, {zero_key, 3, "j3"}, {"k", 5, "k5"}})},
       entries_of({{"k", 1, "k1"}})},
  };
  // Small target so the merged run is cut into several output files.
  constexpr std::uint64_t kSmallTarget = 2000;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = "c" + std::to_string(++n);
    std::filesystem::create_directories(dir_.path(sub) + "/want");
    auto write = [&](const std::string& name, const std::vector<SsTableEntry>& entries) {
      // Block size 256 keeps blocks small, so a few entries already span several blocks.
      EXPECT_TRUE(build_sstable(dir_.path(sub + "/" + name), entries, 256, kBitsPerKey, hasher_));
      return SsTableReader::open(dir_.path(sub + "/" + name)).value();
    };
    write("l1-1.sst", c.l1);
    // Level-1 bounds come from the first and last internal keys of the run, as a flush would give
    // them.
    const auto l1_range = sorted_key_range(c.l1.front().first, c.l1.back().first);
    LevelManager m = LevelManager::from_manifest_levels(
                         dir_.path(sub), {{}, {{"l1-1.sst", 1, l1_range.first, l1_range.second, 10}}},
                         7, kBase, kMultiplier, kSmallTarget)
                         .value();
    for (std::size_t i = 0; i < c.l0.size(); ++i) {
      m.add_l0_file(write("l0-" + std::to_string(2 + i) + ".sst", c.l0[i]));
    }
    // Confirms each case's premise: the interleaved case is not readable as sound blocks, so the
    // manager must merge it the other way.
    EXPECT_EQ(m.levels()[0][0].reader.check_all_blocks(), c.sound);

    // What sorting gives.
    std::vector<SsTableEntry> all;
    for (const auto& file : c.l0) all.insert(all.end(), file.begin(), file.end());
    all.insert(all.end(), c.l1.begin(), c.l1.end());
    // Stable sort on the internal key only: level-0 files come first in their order, then level 1,
    // so among equal keys the earliest-listed input stays first.
    std::ranges::stable_sort(all, [](const SsTableEntry& a, const SsTableEntry& b) {
      return a.first < b.first;
    });
    // unique keeps the first of each run of equal internal keys, so k@2 keeps "first" from the
    // first level-0 file.
    all.erase(std::unique(all.begin(), all.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              all.end());
    std::vector<std::string> want_names;
    std::uint64_t want_next = 40;
    std::size_t start = 0;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Each entry counts key bytes + value bytes + 16; an output is cut as soon as the running
      // sum reaches the target, the entry that reaches it included, and the last entry always
      // closes an output.
      running += all[i].first.size() + all[i].second.size() + 16;
      if (running < kSmallTarget && i + 1 < all.size()) continue;
      // Numbers start at 40 and go up by one per output, matching the counter handed to the
      // compaction.
      want_names.push_back("l1-" + std::to_string(want_next++) + ".sst");
      const std::vector<SsTableEntry> part(all.begin() + static_cast<std::ptrdiff_t>(start),
                                           all.begin() + static_cast<std::ptrdiff_t>(i + 1));
      ASSERT_TRUE(build_sstable(dir_.path(sub + "/want/" + want_names.back()), part, 256,
                                kBitsPerKey, hasher_));
      start = i + 1;
      running = 0;
    }

    std::uint64_t next = 40;
    ASSERT_TRUE(m.execute_compaction({0, 1}, 256, kBitsPerKey, hasher_, next).has_value());
    EXPECT_EQ(next, want_next);
    EXPECT_EQ(names(m.levels()[1]), want_names);
    for (const std::string& name : want_names) {
      // Outputs must match the reference files byte for byte, not only in their entries.
      EXPECT_EQ(util::read_file(dir_.path(sub + "/" + name)).value(),
                util::read_file(dir_.path(sub + "/want/" + name)).value())
          << name;
    }
  }
}

TEST_F(LevelManagerTest, OutputsAreCutWhenTheirEntriesReachTheTarget) {
  // key "k000" (internal 14 bytes) + stored value of 70 bytes + 16 = 100.
  std::vector<Fact> facts;
  for (int i = 0; i < 250; ++i) {
    const std::string digits = std::to_string(i);
    // Zero-padding to three digits makes byte order and numeric order agree, so output i starts at
    // facts[per_output * i].
    const std::string key = "k" + std::string(3 - digits.size(), '0') + digits;
    // Timestamps 1 to 250, one version per key, each entry counting exactly 100 toward the target.
    facts.push_back({key, static_cast<std::uint64_t>(i + 1), std::string(53, 'v')});
  }
  ASSERT_EQ(entry_of(facts[0]).first.size() + entry_of(facts[0]).second.size() + 16, 100u);
  struct Row {
    std::uint64_t target;
    std::size_t per_output;  // the last output holds what remains
  };
  // Cuts happen when the sum reaches the target: 250 cuts after three entries (300), 200 after two
  // (exactly 200), 201 after three, 1 after each entry, kTarget never, so one output holds all
  // 250.
  const Row rows[] = {{250, 3}, {200, 2}, {201, 3}, {1, 1}, {kTarget, 250}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    // Output names repeat from row to row, so the directory is emptied first.
    std::filesystem::remove_all(dir_.root());
    std::filesystem::create_directories(dir_.root());
    LevelManager m = manager(7, row.target);
    m.add_l0_file(table("l0-1.sst", facts));
    std::uint64_t next = 100;
    Result<CompactionOutcome> out =
        m.execute_compaction({0, 1}, kBlockBytes, kBitsPerKey, hasher_, next);
    ASSERT_TRUE(out);
    // Ceiling of 250 / per_output: with 3 per output there are 84 outputs, the last holding 1
    // entry.
    const std::size_t outputs = (250 + row.per_output - 1) / row.per_output;
    EXPECT_EQ(out->created, outputs);
    EXPECT_EQ(next, 100 + outputs);
    const auto& level = m.levels()[1];
    ASSERT_EQ(level.size(), outputs);
    for (std::size_t i = 0; i < level.size(); ++i) {
      // Outputs are numbered from 100 in key order.
      EXPECT_EQ(level[i].info.file_name, "l1-" + std::to_string(100 + i) + ".sst");
      const std::vector<Fact> got = facts_in(level[i].reader);
      const std::size_t first = row.per_output * i;
      ASSERT_EQ(got.size(), std::min(row.per_output, 250 - first)) << i;
      EXPECT_EQ(got.front(), facts[first]);
      EXPECT_EQ(level[i].info.min_key, level_bytes(facts[first].key));
      // max_key is the user key of the output's last entry.
      EXPECT_EQ(level[i].info.max_key, level_bytes(got.back().key));
    }
  }
}

TEST_F(LevelManagerTest, CompactionFromADeeperLevelMovesTheWholeLevelDown) {
  table("l1-1.sst", {{"a", 1, "a1"}});
  table("l1-2.sst", {{"b", 2, "b2"}});
  table("l2-3.sst", {{"a", 3, "a3"}});
  table("l2-4.sst", {{"c", 4, "c4"}});
  Result<LevelManager> m = reopen({{},
                                   {{"l1-1.sst", 1, level_bytes("a"), level_bytes("a"), 1},
                                    {"l1-2.sst", 1, level_bytes("b"), level_bytes("b"), 1}},
                                   {{"l2-3.sst", 2, level_bytes("a"), level_bytes("a"), 1},
                                    {"l2-4.sst", 2, level_bytes("c"), level_bytes("c"), 1}}});
  ASSERT_TRUE(m);
  std::uint64_t next = 5;
  Result<CompactionOutcome> out =
      m->execute_compaction({1, 2}, kBlockBytes, kBitsPerKey, hasher_, next);
  ASSERT_TRUE(out);
  // removed counts only the source-level files, not the overlapped level-2 file.
  EXPECT_EQ(out->removed, 2u);
  EXPECT_TRUE(m->levels()[1].empty());
  // The new output (min "a") sorts before the untouched l2-4.sst (min "c").
  EXPECT_EQ(names(m->levels()[2]), (std::vector<std::string>{"l2-5.sst", "l2-4.sst"}));
  EXPECT_EQ(facts_in(m->levels()[2][0].reader),
            (std::vector<Fact>{{"a", 1, "a1"}, {"a", 3, "a3"}, {"b", 2, "b2"}}));
}

TEST_F(LevelManagerTest, FailedCompactionLeavesLevelsAndFilesExactlyAsTheyWere) {
  // Each case fills level 0 (outputs hold one entry each, numbered from 9)
  // and arranges for one step of the compaction to fail.
  struct Case {
    const char* what;
    std::function<void(LevelManager&)> setup;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"first output cannot be created",
       [this](LevelManager& m) {
         m.add_l0_file(table("l0-1.sst", {{"a", 1, "a1"}, {"b", 2, "b2"}}));
         // A dangling link sits at the name the first output takes (9), so writing that output
         // fails with an I/O error.
         std::filesystem::create_symlink("missing/l1-9.sst", dir_.path("l1-9.sst"));
       },
       ErrorKind::Io},
      {"second output cannot be created",
       [this](LevelManager& m) {
         m.add_l0_file(table("l0-1.sst", {{"a", 1, "a1"}, {"b", 2, "b2"}}));
         m.add_l0_file(table("l0-2.sst", {{"c", 3, "c3"}}));
         // Three entries with target 1 give outputs 9, 10 and 11; the link makes the second one
         // fail after the first was written.
         std::filesystem::create_symlink("missing/l1-10.sst", dir_.path("l1-10.sst"));
       },
       ErrorKind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.root());
    std::filesystem::create_directories(dir_.root());
    // Target 1 gives every entry its own output, so output numbers are predictable.
    LevelManager m = manager(7, 1);
    c.setup(m);
    const std::vector<std::string> before_names = m.file_names();
    const std::vector<Fact> before = all_facts(m);
    std::uint64_t next = 9;
    Result<CompactionOutcome> out =
        m.execute_compaction({0, 1}, kBlockBytes, kBitsPerKey, hasher_, next);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind) << out.error().to_string();
    // After the failure the level lists, level 1, every stored version and every input file are
    // unchanged.
    EXPECT_EQ(m.file_names(), before_names);
    EXPECT_TRUE(m.levels()[1].empty());
    EXPECT_EQ(all_facts(m), before);
    for (const std::string& name : before_names) EXPECT_TRUE(on_disk(name)) << name;
  }
}

TEST_F(LevelManagerTest, OutputsNeverReplaceAnExistingFile) {
  // The counter hands out 9 and 10 again (as after a failed compaction whose
  // counter was not stored back): 9 names a live file, 10 a leftover.
  LevelManager m = manager();
  m.add_l0_file(table("l0-1.sst", {{"a", 1, "a1"}}));
  // A level-0 file carries the name l1-9.sst, so the first number handed out names a live file.
  m.add_l0_file(table("l1-9.sst", {{"b", 2, "b2"}}));
  // A file on disk that the manager does not know about, named with the second number.
  table("l1-10.sst", {{"old", 1, "left over"}});
  std::uint64_t next = 9;
  Result<CompactionOutcome> out =
      m.execute_compaction({0, 1}, kBlockBytes, kBitsPerKey, hasher_, next);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(names(m.levels()[1]), (std::vector<std::string>{"l1-11.sst"}));
  // Both taken names are skipped: the output becomes l1-11.sst and the counter ends at 12.
  EXPECT_EQ(next, 12u);
  EXPECT_EQ(facts_in(m.levels()[1][0].reader),
            (std::vector<Fact>{{"a", 1, "a1"}, {"b", 2, "b2"}}));
  // Neither the live file nor the leftover was overwritten.
  EXPECT_EQ(facts_in(SsTableReader::open(dir_.path("l1-9.sst")).value()),
            (std::vector<Fact>{{"b", 2, "b2"}}));
  EXPECT_EQ(facts_in(SsTableReader::open(dir_.path("l1-10.sst")).value()),
            (std::vector<Fact>{{"old", 1, "left over"}}));
}

TEST_F(LevelManagerTest, UnreadableInputFailsBeforeAnythingIsWritten) {
  table("l0-1.sst", {{"a", 1, "a1"}});
  // Point the only index record far past the end of the file.
  std::string raw;
  {
    std::ifstream in(dir_.path("l0-1.sst"), std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::uint64_t index_offset = 0;
  // The index offset is read as 8 bytes in host order starting 20 bytes before the end of the
  // file.
  std::memcpy(&index_offset, raw.data() + raw.size() - 20, 8);
  // The first index record's key length is the byte after the 4-byte record count.
  const std::size_t key_len = static_cast<std::uint8_t>(raw[index_offset + 4]);
  const std::uint64_t huge = 1ULL << 40;
  // The 8 bytes following that key are overwritten with 2^40.
  std::memcpy(raw.data() + index_offset + 5 + key_len, &huge, 8);
  std::ofstream(dir_.path("l0-1.sst"), std::ios::binary | std::ios::trunc) << raw;

  LevelManager m = manager();
  // Opening still succeeds; the damage shows only when the compaction reads the index.
  m.add_l0_file(SsTableReader::open(dir_.path("l0-1.sst")).value());
  std::uint64_t next = 4;
  Result<CompactionOutcome> out =
      m.execute_compaction({0, 1}, kBlockBytes, kBitsPerKey, hasher_, next);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "sstable format error: index offset out of range");
  EXPECT_EQ(m.file_names(), (std::vector<std::string>{"l0-1.sst"}));
  // Counter unchanged and no output written, so the failure came before any output file was
  // created.
  EXPECT_EQ(next, 4u);
  EXPECT_FALSE(on_disk("l1-4.sst"));
}

// An input found damaged only after outputs were written: the compaction
// fails with the error reading that input gives, and leaves no output file
// behind nor any number taken.
TEST_F(LevelManagerTest, AnInputDamagedLateFailsAsIfNothingWasWritten) {
  std::vector<Fact> a_facts, b_facts;
  for (int i = 0; i < 200; ++i) a_facts.push_back({"a" + std::to_string(1000 + i), 1, "va"});
  for (int i = 0; i < 40; ++i) b_facts.push_back({"b" + std::to_string(1000 + i), 2, "vb"});
  // Keys are built in increasing order with equal lengths, so entries go to build_sstable without
  // sorting.
  auto build = [&](const std::string& name, std::vector<Fact> facts) {
    std::vector<SsTableEntry> entries;
    for (const Fact& f : facts) entries.push_back(entry_of(f));
    ASSERT_TRUE(build_sstable(dir_.path(name), entries, 256, kBitsPerKey, hasher_));
  };
  build("l0-1.sst", a_facts);
  build("l0-2.sst", b_facts);
  // Point the last index record of l0-2.sst far past the end of the file.
  Bytes raw = util::read_file(dir_.path("l0-2.sst")).value();
  std::uint64_t index_offset = 0;
  std::memcpy(&index_offset, raw.data() + raw.size() - 20, 8);
  std::uint32_t count = 0;
  std::memcpy(&count, raw.data() + index_offset, 4);
  ASSERT_GT(count, 2u);
  std::size_t at = index_offset + 4;
  // Skips all but the last index record: each is 1 length byte, the key, then 12 more bytes.
  for (std::uint32_t i = 0; i + 1 < count; ++i) at += 1 + raw[at] + 12;
  const std::uint64_t huge = 1ULL << 40;
  // Overwrites the 8 bytes after the last record's key with 2^40, so only the last block of
  // l0-2.sst is unreachable.
  std::memcpy(raw.data() + at + 1 + raw[at], &huge, 8);
  std::ofstream(dir_.path("l0-2.sst"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));

  // Target 1000 gives many small outputs, so some are written before the damaged record is read.
  LevelManager m(dir_.root(), 7, kBase, kMultiplier, 1000);  // many small outputs
  m.add_l0_file(SsTableReader::open(dir_.path("l0-1.sst")).value());
  m.add_l0_file(SsTableReader::open(dir_.path("l0-2.sst")).value());
  std::uint64_t next = 4;
  Result<CompactionOutcome> out = m.execute_compaction({0, 1}, 256, kBitsPerKey, hasher_, next);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "sstable format error: index offset out of range");
  EXPECT_EQ(m.file_names(), (std::vector<std::string>{"l0-1.sst", "l0-2.sst"}));
  // The counter is back at 4 although outputs were written before the failure.
  EXPECT_EQ(next, 4u);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.root())) {
    // No output file of level 1 remains in the directory.
    EXPECT_NE(entry.path().filename().string().substr(0, 3), "l1-") << entry.path();
  }
}

// The handover: at every point a crash can hit, the manifest on disk (the
// one before the compaction until the new one is saved) names files that
// exist and hold every entry.
TEST_F(LevelManagerTest, EveryEntryStaysReachableAcrossTheCompactionHandover) {
  LevelManager m = manager();
  m.add_l0_file(table("l0-1.sst", {{"a", 1, "a1"}, {"k", 2, "k2"}}));
  m.add_l0_file(table("l0-2.sst", {{"k", 3, "k3"}, {"z", 4, ""}}));
  const std::vector<Fact> everything = all_facts(m);
  // Manifest records as they stood before the compaction, the ones on disk until a new manifest is
  // saved.
  const auto saved_before = m.manifest_levels();

  std::uint64_t next = 5;
  Result<CompactionOutcome> out =
      m.execute_compaction({0, 1}, kBlockBytes, kBitsPerKey, hasher_, next);
  ASSERT_TRUE(out);

  // Crash after the swap, before the new manifest is saved.
  Result<LevelManager> crashed_early = reopen(saved_before);
  ASSERT_TRUE(crashed_early) << crashed_early.error().to_string();
  EXPECT_EQ(all_facts(*crashed_early), everything);
  // Reopening the old records finds the inputs, which are still on disk, and every version in
  // them.
  EXPECT_EQ(crashed_early->file_names(), (std::vector<std::string>{"l0-1.sst", "l0-2.sst"}));

  // Crash after the save, before the inputs are deleted.
  const auto saved_after = m.manifest_levels();
  // The new record carries the output's name, level, user-key bounds and its size on disk.
  EXPECT_EQ(saved_after[1],
            (std::vector<ManifestLevelFile>{{"l1-5.sst", 1, level_bytes("a"), level_bytes("z"),
                                             std::filesystem::file_size(dir_.path("l1-5.sst"))}}));
  Result<LevelManager> crashed_late = reopen(saved_after);
  ASSERT_TRUE(crashed_late);
  EXPECT_EQ(all_facts(*crashed_late), everything);

  // Deletion done: the new manifest still reaches everything; the old one
  // now names files that are gone, which is damage, never an empty level.
  remove_obsolete_files(dir_.root(), out->obsolete_files);
  Result<LevelManager> after = reopen(saved_after);
  ASSERT_TRUE(after);
  EXPECT_EQ(all_facts(*after), everything);
  // Once the inputs are deleted the old records must fail to open rather than yield empty levels.
  Result<LevelManager> stale = reopen(saved_before);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "manifest format error: table file " +
                                           dir_.path("l0-1.sst") +
                                           " named by the manifest is missing");
}

TEST_F(LevelManagerTest, ManifestLevelsAreReopenedFromTheirRecords) {
  table("l0-1.sst", {{"a", 1, "a1"}});
  table("l1-2.sst", {{"b", 2, "b2"}});
  table("l2-3.sst", {{"c", 3, "c3"}});
  table("l3-4.sst", {{"d", 4, "d4"}});
  // Ten bytes: too short to be a table.
  std::ofstream(dir_.path("short.sst"), std::ios::binary) << "0123456789";

  // Metadata is taken from the records, not from the files; lists beyond
  // the last level join the last level.
  Result<LevelManager> m =
      reopen({{{"l0-1.sst", 9, level_bytes("A"), level_bytes("Z"), 77}},
              {{"l1-2.sst", 1, level_bytes("b"), level_bytes("b"), 5}},
              {{"l2-3.sst", 2, level_bytes("c"), level_bytes("c"), 6}},
              {{"l3-4.sst", 3, level_bytes("d"), level_bytes("d"), 7}}},
             2);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->levels().size(), 2u);
  EXPECT_EQ(names(m->levels()[0]), (std::vector<std::string>{"l0-1.sst"}));
  EXPECT_EQ(m->levels()[0][0].info.file_size, 77u);
  EXPECT_EQ(m->levels()[0][0].info.min_key, level_bytes("A"));
  EXPECT_EQ(names(m->levels()[1]),
            (std::vector<std::string>{"l1-2.sst", "l2-3.sst", "l3-4.sst"}));
  // The joined file's record is rewritten with level 1.
  EXPECT_EQ(m->manifest_levels()[1][2].level, 1u);

  struct Row {
    ManifestLevelFile record;
    std::string error;
  };
  // Each bad record gives its own error: a file too short to read, a missing file, a name holding
  // a path, and an empty name.
  const Row rows[] = {
      {{"short.sst", 0, {}, {}, 10}, "sstable format error: sstable too short"},
      {{"gone.sst", 0, {}, {}, 1},
       "manifest format error: table file " + dir_.path("gone.sst") +
           " named by the manifest is missing"},
      {{"../l0-1.sst", 0, {}, {}, 1},
       "manifest format error: invalid file name in manifest: \"../l0-1.sst\""},
      {{"", 0, {}, {}, 1}, "manifest format error: invalid file name in manifest: \"\""},
  };
  for (const Row& row : rows) {
    Result<LevelManager> bad = reopen({{row.record}});
    ASSERT_FALSE(bad) << row.record.file_name;
    EXPECT_EQ(bad.error().to_string(), row.error);
  }

  // A file whose existence cannot be determined is an error, not "missing".
  ASSERT_EQ(::symlink("loop.sst", dir_.path("loop.sst").c_str()), 0);
  Result<LevelManager> loop = reopen({{{"loop.sst", 0, {}, {}, 1}}});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace nimbrook::storage
