/*
 * Builds sorted table files from sorted internal-key and value entries, then checks the exact
 * bytes written, how entries are split into blocks, and how an SsTableReader answers visibility
 * lookups through a BlockCache. The fixture writes each table into a per-test TestDir, and its
 * build, open and get helpers turn any error into a test failure. Each lookup test compares the
 * reader against a fixed expectation, a Memtable holding the same entries, or the reader's own
 * plain walk. Other tests cover bloom false positives, cache keys, concurrent readers, keys that
 * cannot be decoded, I/O errors, and a streaming builder producing identical bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hasher.h"
#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/block_cache.h"
#include "storage/memtable.h"
#include "storage/sstable_builder.h"
#include "storage/sstable_format.h"
#include "storage/sstable_reader.h"
#include "test_dir.h"
#include "util/file.h"
#include "util/siphash.h"
#include "util/varint.h"

namespace nimbrook::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The same hasher is passed to every build and every lookup, so filter probes test the bits that
// were set when the file was written.
const FnvMixHasher kHasher;
// Used as an as_of that admits every commit timestamp, and as the default end of a fact's
// validity.
constexpr std::uint64_t kForever = UINT64_MAX;

// Copies the characters as raw bytes, with no terminator.
Bytes table_bytes(std::string_view s) { return {s.begin(), s.end()}; }

Bytes ik(const Bytes& user_key, std::uint64_t ts) {
  return ledger::encode_internal_key(user_key, ts);
}
Bytes ik(std::string_view user_key, std::uint64_t ts) { return ik(table_bytes(user_key), ts); }

// The validity interval is [from, to), so by default the fact holds from 0 up to kForever.
Bytes fact(std::string_view value, std::uint64_t from = 0, std::uint64_t to = kForever) {
  return ledger::FactValue::encode(from, to, table_bytes(value));
}

std::string error_text(const NimbrookError& e) { return e.to_string(); }

// Each test gets a fresh directory and one cache shared by all of the fixture's lookups, so a test
// can count cached blocks through cache_.size().
class SsTableTest : public ::testing::Test {
 protected:
  // Defaults are 16384-byte blocks and 10 filter bits per key. The path is returned even when
  // building fails, so the later open reports its own error too.
  std::string build(const std::vector<SsTableEntry>& entries, std::uint64_t block_bytes = 16384,
                    std::uint64_t bits_per_key = 10, const std::string& name = "t.sst") {
    const std::string path = dir_.path(name);
    auto built = build_sstable(path, entries, block_bytes, bits_per_key, kHasher);
    EXPECT_TRUE(built.has_value()) << (built ? "" : error_text(built.error()));
    if (built) {
      EXPECT_EQ(built->path, path);
      EXPECT_EQ(built->entry_count, entries.size());
    }
    return path;
  }

  // The EXPECT records the open error before value() is taken, so a failure carries its message.
  SsTableReader open(const std::string& path) {
    auto reader = SsTableReader::open(path);
    EXPECT_TRUE(reader.has_value()) << (reader ? "" : error_text(reader.error()));
    return std::move(reader).value();
  }

  // On error this returns a default SsTableGetResult, which has no value, no block index and
  // bloom_passed false.
  SsTableGetResult get(const SsTableReader& reader, std::string_view key, std::uint64_t as_of,
                       std::optional<std::uint64_t> valid_at = std::nullopt) {
    auto result = reader.get_visible(table_bytes(key), as_of, valid_at, kHasher, cache_);
    EXPECT_TRUE(result.has_value()) << (result ? "" : error_text(result.error()));
    return result.value_or(SsTableGetResult{});
  }

  TestDir dir_;
  BlockCache cache_{1 << 20};
};

// The expected layout is 12 header bytes, 4 index bytes, 17 filter bytes, two 8-byte offsets and 4
// magic bytes: 12 + 4 + 17 + 8 + 8 + 4 = 53. The index therefore starts at 12 and the filter at 12
// + 4 = 16.
TEST_F(SsTableTest, EmptyTableIsTheExact53ByteFile) {
  const std::string path = build({});
  const Bytes expected = {0x42, 0x54, 0x53, 0x53, 0x02, 0x00, 0x00, 0x00, 0x00,
                          0x40, 0x00, 0x00,                                      // header
                          0x00, 0x00, 0x00, 0x00,                                // index: 0 blocks
                          0x40, 0x00, 0x00, 0x00, 0x07, 0x08, 0x00, 0x00, 0x00,  // bloom: 64 bits
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        //   all clear
                          0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // index_offset 12
                          0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // bloom_offset 16
                          0x54, 0x46, 0x53, 0x53};                               // footer magic
  EXPECT_EQ(util::read_file(path).value(), expected);

  const SsTableReader reader = open(path);
  EXPECT_EQ(reader.version(), 2u);
  EXPECT_EQ(reader.block_bytes(), 16384u);
  EXPECT_TRUE(reader.index().empty());
  // With every filter bit clear, the lookup is rejected before any block is read, so the result
  // equals the default.
  EXPECT_EQ(get(reader, "anything", kForever), SsTableGetResult{});
  EXPECT_TRUE(reader.iter_all_entries().value().empty());
}

// A value that makes the entry for `user_key` encode to exactly `encoded` bytes.
SsTableEntry entry_of_size(std::string_view user_key, std::uint64_t ts, std::size_t encoded) {
  // Tries value lengths 0, 1, 2, … and keeps the first whose key length, value length and their
  // two varint prefixes add up to the target. When a varint prefix grows by a byte, some sizes are
  // skipped, and the loop then ends in ADD_FAILURE.
  for (std::size_t len = 0; len < encoded; ++len) {
    Bytes key = ik(user_key, ts);
    Bytes value = fact(std::string(len, 'v'));
    const std::size_t size = util::varint::encoded_size(key.size()) +
                             util::varint::encoded_size(value.size()) + key.size() + value.size();
    if (size == encoded) return {std::move(key), std::move(value)};
  }
  ADD_FAILURE() << "no entry of " << encoded << " bytes";
  return {};
}

// With block_bytes 100, an entry starts a new block when adding it would take the block over 100
// bytes. Two 60-byte entries make 120, so each goes alone; two 50-byte entries make exactly 100
// and share a block. The 300-byte entry is over the limit by itself, so the following 50-byte
// entry starts a new block.
TEST_F(SsTableTest, BlocksFillUpToBlockBytesAndChainTheirOffsets) {
  struct Row {
    std::string what;
    std::vector<std::size_t> entry_sizes;
    std::vector<std::size_t> entries_per_block;
  };
  const std::vector<Row> rows = {
      {"60-byte entries go one per block", {60, 60, 60}, {1, 1, 1}},
      {"50-byte entries go two per block (100 is not over 100)", {50, 50, 50, 50, 50}, {2, 2, 1}},
      {"a 300-byte entry forms a block by itself", {50, 300, 50}, {1, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<SsTableEntry> entries;
    for (std::size_t i = 0; i < row.entry_sizes.size(); ++i) {
      entries.push_back(entry_of_size("key" + std::to_string(i), 1, row.entry_sizes[i]));
    }
    const SsTableReader reader = open(build(entries, 100));
    ASSERT_EQ(reader.index().size(), row.entries_per_block.size());
    // The first block starts right after the header, and each block takes 4 bytes more than its
    // stored_len, so the next block's offset is offset + 4 + stored_len.
    std::uint64_t expected_offset = kSstableHeaderBytes;
    std::size_t next_entry = 0;
    for (std::size_t b = 0; b < reader.index().size(); ++b) {
      const IndexEntry& index_entry = reader.index()[b];
      EXPECT_EQ(index_entry.offset, expected_offset);
      expected_offset += 4 + index_entry.stored_len;
      next_entry += row.entries_per_block[b];
      // An index entry's last_key is the key of the last entry in its block.
      EXPECT_EQ(index_entry.last_key, entries[next_entry - 1].first);
      const Bytes raw = reader.read_block_data(index_entry.offset, index_entry.stored_len).value();
      std::size_t raw_expected = 0;
      for (std::size_t i = next_entry - row.entries_per_block[b]; i < next_entry; ++i) {
        raw_expected += row.entry_sizes[i];
      }
      // The raw block size equals the sum of its entries' encoded sizes, so a block holds nothing
      // but its entries.
      EXPECT_EQ(raw.size(), raw_expected);
    }
    // Splitting into blocks must not change what iteration returns.
    EXPECT_EQ(reader.iter_all_entries().value(), entries);
  }
}

// 500 user keys with 3 versions each gives 1500 entries. Zero-padding keeps byte order equal to
// numeric order, and value lengths i % 37 include empty values.
TEST_F(SsTableTest, IterationReturnsEveryEntryInOrderForAnyBlockSize) {
  std::vector<SsTableEntry> entries;
  for (int i = 0; i < 500; ++i) {
    char user_key[16];
    std::snprintf(user_key, sizeof user_key, "k%05d", i);
    for (std::uint64_t ts = 1; ts <= 3; ++ts) {
      entries.emplace_back(ik(user_key, ts), fact(std::string(i % 37, 'a' + (i % 26))));
    }
  }
  // The sizes range from 1, where every entry forms its own block, to 1 << 20, which puts every
  // entry in one block.
  for (std::uint64_t block_bytes : {1ULL, 100ULL, 512ULL, 4096ULL, 1ULL << 20}) {
    const std::string path = build(entries, block_bytes, 10, "b" + std::to_string(block_bytes));
    EXPECT_EQ(open(path).iter_all_entries().value(), entries) << block_bytes;
  }
}

// At 120 bytes per block, the 42 entries span more than five blocks, so the versions of "k" cross
// block boundaries.
TEST_F(SsTableTest, LookupFindsTheNewestVersionAtOrBelowAsOfAcrossBlocks) {
  std::vector<SsTableEntry> entries;
  entries.emplace_back(ik("a", 7), fact("before"));
  for (std::uint64_t ts = 1; ts <= 40; ++ts) {
    // Versions 1..20 are valid over [0, 100), the later ones over [100, 200).
    entries.emplace_back(ik("k", ts),
                         fact("v" + std::to_string(ts), ts <= 20 ? 0 : 100, ts <= 20 ? 100 : 200));
  }
  entries.emplace_back(ik("z", 3), fact("after"));
  const SsTableReader reader = open(build(entries, 120));
  ASSERT_GT(reader.index().size(), 5u);

  struct Row {
    std::uint64_t as_of;
    std::optional<std::uint64_t> valid_at;
    std::optional<std::uint64_t> found_ts;
  };
  // Examples: as_of 0 sees no version. With valid_at 50 and as_of 40, versions 21..40 only cover
  // [100, 200), so 20 is the newest that fits. With as_of 15 and valid_at 150, versions 1..15 only
  // cover [0, 100), so nothing fits. valid_at 200 is outside every half-open interval.
  for (const Row& row :
       {Row{40, std::nullopt, 40}, Row{25, std::nullopt, 25}, Row{1, std::nullopt, 1},
        Row{0, std::nullopt, std::nullopt}, Row{40, 50, 20}, Row{40, 150, 40},
        Row{15, 150, std::nullopt}, Row{40, 200, std::nullopt}}) {
    const SsTableGetResult result = get(reader, "k", row.as_of, row.valid_at);
    EXPECT_TRUE(result.bloom_passed);
    // The block index stays 0 in every row, even when the found version lies in a later block.
    EXPECT_EQ(result.block_index, 0u);  // "a" and the first versions share block 0
    ASSERT_EQ(result.value.has_value(), row.found_ts.has_value()) << row.as_of;
    if (row.found_ts) {
      EXPECT_EQ(result.value->commit_ts, *row.found_ts);
      EXPECT_EQ(result.value->value, table_bytes("v" + std::to_string(*row.found_ts)));
    }
  }
  EXPECT_EQ(get(reader, "z", 10).value, (VisibleVersion{3, table_bytes("after")}));
}

// Keys that contain 0x00 place other keys' versions inside [K ‖ 00, K ‖ 01):
// "user" at 2 and 5 surround J = "user" 00×8 03 at 3 in internal key order.
TEST_F(SsTableTest, KeysWithZeroBytesInsideTheRangeDoNotHideNewerVersions) {
  // J is "user" followed by eight 0x00 bytes and 0x03.
  Bytes j = table_bytes("user");
  j.insert(j.end(), 8, 0x00);
  j.push_back(0x03);
  std::vector<SsTableEntry> entries = {
      {ik("user", 2), fact("k2")}, {ik(j, 3), fact("j3")}, {ik("user", 5), fact("k5")}};
  std::ranges::sort(entries);
  ASSERT_EQ(entries[1].first, ik(j, 3));  // J sorts between the two versions of K
  // Block sizes of 1, 60 and 16384 put the three entries in one block each, in a middle split, and
  // all in one block.
  for (std::uint64_t block_bytes : {1ULL, 60ULL, 16384ULL}) {
    SCOPED_TRACE(block_bytes);
    const SsTableReader reader =
        open(build(entries, block_bytes, 10, "z" + std::to_string(block_bytes)));
    // The lookup for "user" must pass over J and still reach version 5.
    EXPECT_EQ(get(reader, "user", 10).value, (VisibleVersion{5, table_bytes("k5")}));
    EXPECT_EQ(get(reader, "user", 4).value, (VisibleVersion{2, table_bytes("k2")}));
    auto j_result = reader.get_visible(j, 10, std::nullopt, kHasher, cache_).value();
    EXPECT_EQ(j_result.value, (VisibleVersion{3, table_bytes("j3")}));
  }
}

// The table answers every lookup exactly as a memtable holding the same
// entries does, including user keys that contain 0x00 and 0x01 bytes.
TEST_F(SsTableTest, LookupsAgreeWithTheMemtableOnKeysWithZeroBytes) {
  // Expands the keys breadth-first over the four bytes, starting from the empty key. 1 + 4 + 16 +
  // 64 = 85 gives every key of length 0 to 3.
  const std::vector<std::uint8_t> alphabet = {0x00, 0x01, 'a', 0xff};
  std::vector<Bytes> user_keys = {{}};
  for (std::size_t start = 0; user_keys.size() < 85; ++start) {
    for (std::uint8_t c : alphabet) {
      Bytes longer = user_keys[start];
      longer.push_back(c);
      user_keys.push_back(longer);
    }
  }
  // A fixed seed makes the 300 writes reproducible. Each write gets a random key and a validity
  // interval starting below 50 and lasting 1 to 50.
  std::mt19937 rng(42);
  Memtable memtable;
  for (std::uint64_t ts = 1; ts <= 300; ++ts) {
    const Bytes& key = user_keys[rng() % user_keys.size()];
    const std::uint64_t from = rng() % 50;
    Bytes value =
        ledger::FactValue::encode(from, from + 1 + rng() % 50, table_bytes("v" + std::to_string(ts)));
    memtable.insert(ik(key, ts), std::move(value));
  }
  std::vector<SsTableEntry> entries;
  // The entries are copied in the memtable's iteration order, which the builder takes as key
  // order.
  for (const auto& [key, value] : memtable.entries()) {
    entries.emplace_back(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
  }
  for (std::uint64_t block_bytes : {1ULL, 200ULL, 16384ULL}) {
    SCOPED_TRACE(block_bytes);
    const SsTableReader reader =
        open(build(entries, block_bytes, 10, "m" + std::to_string(block_bytes)));
    for (const Bytes& key : user_keys) {
      // as_of 0 sees no write and 300 sees all of them. 37 and 150 cut the history in the middle.
      for (std::uint64_t as_of : {0ULL, 37ULL, 150ULL, 300ULL}) {
        for (std::optional<std::uint64_t> valid_at :
             {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{30}}) {
          const auto expected = memtable.visible_get(key, as_of, valid_at).value();
          const auto got = reader.get_visible(key, as_of, valid_at, kHasher, cache_).value();
          ASSERT_EQ(got.value, expected) << "key of " << key.size() << " bytes, as_of " << as_of;
        }
      }
    }
  }
}

// Once a file's blocks are judged sound, lookups read a key's versions newest
// first; they must answer exactly as the plain walk does (value, block index
// and bloom answer), for long histories spanning many blocks, longer keys
// that continue with 0x00 inside the key's range, and versions that share a
// timestamp (kind bytes other than 0, which no writer produces).
TEST_F(SsTableTest, LookupsOfSoundBlocksAnswerAsThePlainWalk) {
  struct Case {
    std::string what;
    std::vector<SsTableEntry> entries;
    std::uint64_t block_bytes;
    bool sound;  // whether every block can be judged sound
  };
  std::vector<Case> cases;
  {
    // Every seventh version is valid over [100, 200) and the rest over [0, 100), so a valid_at of
    // 150 has to skip most of the versions.
    Case history{"a history of 300 versions over many blocks", {}, 200, true};
    history.entries.emplace_back(ik("j", 4), fact("j4"));
    for (std::uint64_t ts = 1; ts <= 300; ++ts) {
      const std::uint64_t from = ts % 7 == 0 ? 100 : 0;
      history.entries.emplace_back(ik("k", ts), fact("k" + std::to_string(ts), from, from + 100));
    }
    // Longer keys continuing with 0x00 sort after every version of "k" here.
    history.entries.emplace_back(ik(Bytes{'k', 0x00, 'a'}, 2), fact("ka2"));
    history.entries.emplace_back(ik(Bytes{'k', 0x00, 'b'}, 9), fact("kb9"));
    history.entries.emplace_back(ik("l", 1), fact("l1"));
    cases.push_back(std::move(history));
  }
  {
    // The three keys share user key "k" and timestamp 5, and differ only in the third argument to
    // encode_internal_key.
    Case ties{"versions sharing a timestamp", {}, 64, true};
    ties.entries = {{ledger::encode_internal_key(table_bytes("k"), 5, 0), fact("first", 0, 50)},
                    {ledger::encode_internal_key(table_bytes("k"), 5, 1), fact("second", 40, 90)},
                    {ledger::encode_internal_key(table_bytes("k"), 5, 7), fact("third", 0, 90)},
                    {ik("k", 7), fact("newest", 60, 70)}};
    cases.push_back(std::move(ties));
  }
  {
    Case many{"many keys of one version each", {}, 150, true};
    for (int i = 0; i < 400; ++i) many.entries.emplace_back(ik("m" + std::to_string(1000 + i), 1 + i % 9), fact("v"));
    cases.push_back(std::move(many));
  }
  {
    // "k" at 2 and 5 surround "k" 00×8 03 at 3: user keys go down and up
    // again, so these blocks are never judged sound and are always walked.
    Bytes j = table_bytes("k");
    // J is "k" followed by eight 0x00 bytes and 0x03, so it sorts between the two versions of "k".
    j.insert(j.end(), 8, 0x00);
    j.push_back(0x03);
    Case interleaved{"versions of two keys interleaved", {}, 64, false};
    interleaved.entries = {{ik("k", 2), fact("k2")}, {ik(j, 3), fact("j3")}, {ik("k", 5), fact("k5")}};
    cases.push_back(std::move(interleaved));
  }
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The builder requires key order, and the cases are written out of it.
    std::ranges::sort(c.entries);
    const SsTableReader reader = open(build(c.entries, c.block_bytes, 10, "s" + std::to_string(++n)));
    // After check_all_blocks runs, all_blocks_sound must report the same verdict.
    EXPECT_EQ(reader.check_all_blocks(), c.sound);
    EXPECT_EQ(reader.all_blocks_sound(), c.sound);
    // The probes add keys absent from every case ("a", "zz"), prefixes and 0x00 continuations of
    // "k", and then every user key actually stored.
    std::vector<Bytes> keys = {table_bytes("k"), table_bytes("j"), table_bytes("l"), table_bytes("a"), table_bytes("zz"),
                               Bytes{'k', 0x00, 'a'}, Bytes{'k', 0x00}};
    for (const auto& [key, value] : c.entries) {
      const auto user = ledger::decode_internal_key(key).value().user_key;
      keys.emplace_back(user.begin(), user.end());
    }
    for (const Bytes& key : keys) {
      // The filter probe is computed once from the key's hash, so the walk and the lookup both get
      // the same filter answer.
      const KeyLookup lookup{key, BloomFilter::probe_for(kHasher.hash64(key), kHasher)};
      // Timestamps 4, 5 and 6 bracket the tied versions at 5, and kForever sees everything.
      for (std::uint64_t as_of : std::initializer_list<std::uint64_t>{0, 1, 4, 5, 6, 150, 299, kForever}) {
        for (std::optional<std::uint64_t> valid_at :
             {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{45},
              std::optional<std::uint64_t>{65}, std::optional<std::uint64_t>{150}}) {
          const auto walked = reader.get_visible_by_walk(lookup, as_of, valid_at, cache_).value();
          // Equality covers the whole result: the value, the block index and bloom_passed.
          const auto got = reader.get_visible(lookup, as_of, valid_at, cache_).value();
          ASSERT_EQ(got, walked) << "key of " << key.size() << " bytes, as_of " << as_of
                                 << ", valid_at " << valid_at.value_or(0);
        }
      }
    }
  }
  // The timestamp tie keeps the version the walk meets first.
  const SsTableReader ties = open(dir_.path("s2"));
  // "s2" is the ties file, the second case built. At as_of 6 the version at 7 is hidden, and with
  // no valid_at the first tied version met is kept.
  EXPECT_EQ(get(ties, "k", 6).value, (VisibleVersion{5, table_bytes("first")}));
  // "first" is valid over [0, 50), which covers 45, so it still wins.
  EXPECT_EQ(get(ties, "k", 6, 45).value, (VisibleVersion{5, table_bytes("first")}));
  // At 60, "first" no longer holds, and "second", valid over [40, 90), is the first version met
  // that covers 60.
  EXPECT_EQ(get(ties, "k", 6, 60).value, (VisibleVersion{5, table_bytes("second")}));
  // Only "newest", valid over [60, 70), is both visible and covering 65.
  EXPECT_EQ(get(ties, "k", kForever, 65).value, (VisibleVersion{7, table_bytes("newest")}));
}

// Finds a key absent from the table that the bloom filter lets through.
std::string bloom_false_positive(const SsTableReader& reader, std::string_view prefix) {
  // The prefixes the callers pass keep these keys out of the table, so any key the filter accepts
  // is a false positive. The search gives up after 100000 tries.
  for (int i = 0; i < 100000; ++i) {
    std::string key = std::string(prefix) + std::to_string(i);
    if (reader.bloom().may_contain(table_bytes(key), kHasher)) return key;
  }
  ADD_FAILURE() << "no bloom false positive found";
  return {};
}

TEST_F(SsTableTest, AbsentKeysReportTheCandidateBlockOrNone) {
  std::vector<SsTableEntry> entries;
  for (int i = 10; i < 90; ++i) entries.emplace_back(ik("m" + std::to_string(i), 1), fact("x"));
  // 80 keys, "m10" to "m89". One filter bit per key makes false positives common, so one turns up
  // quickly.
  const SsTableReader reader = open(build(entries, 200, 1));
  ASSERT_GT(reader.index().size(), 4u);

  const std::string inside = bloom_false_positive(reader, "m5x");  // "m59" < "m5xN" < "m60"
  const SsTableGetResult in_range = get(reader, inside, kForever);
  EXPECT_TRUE(in_range.bloom_passed);
  EXPECT_FALSE(in_range.value.has_value());
  ASSERT_TRUE(in_range.block_index.has_value());
  // The candidate is the first block whose last_key is at or above ik(inside, 0), and the block
  // before it ends below that key.
  const IndexEntry& candidate = reader.index()[*in_range.block_index];
  EXPECT_GE(candidate.last_key, ik(inside, 0));
  if (*in_range.block_index > 0) {
    EXPECT_LT(reader.index()[*in_range.block_index - 1].last_key, ik(inside, 0));
  }
  // The walk stopped at the key's bound: only the candidate block was read.
  EXPECT_EQ(cache_.size(), 1u);

  // A key starting with "n" sorts after every "m" key, so no block can hold it: the filter passes
  // it, but there is no block index and no value.
  const std::string beyond = bloom_false_positive(reader, "n");
  EXPECT_EQ(get(reader, beyond, kForever), (SsTableGetResult{std::nullopt, std::nullopt, true}));

  // A key the filter rejects reads nothing.
  for (int i = 0; i < 1000; ++i) {
    // Skips keys the filter accepts until it reaches one it rejects. That key must give a default
    // result, with bloom_passed false and no block read.
    const std::string key = "q" + std::to_string(i);
    if (reader.bloom().may_contain(table_bytes(key), kHasher)) continue;
    EXPECT_EQ(get(reader, key, kForever), SsTableGetResult{});
    break;
  }
}

TEST_F(SsTableTest, LookupsCacheRawBlocksUnderThePathHashAndOffset) {
  std::vector<SsTableEntry> entries;
  for (int i = 0; i < 50; ++i)
    entries.emplace_back(ik("k" + std::to_string(100 + i), 1), fact("v"));
  const std::string path = build(entries, 128);
  const SsTableReader reader = open(path);
  const SsTableGetResult result = get(reader, "k120", kForever);
  ASSERT_TRUE(result.value.has_value());
  const IndexEntry& block = reader.index()[*result.block_index];
  // Blocks are cached under the SipHash-1-3 of the file path together with the block's offset.
  const Block cached = cache_.get(util::siphash13(path), block.offset);
  ASSERT_NE(cached, nullptr);
  // The cached block equals the raw stored block read directly from the file.
  EXPECT_EQ(*cached, reader.read_block_data(block.offset, block.stored_len).value());
  // A second lookup is served from the cache: nothing new is inserted.
  const std::size_t cached_blocks = cache_.size();
  EXPECT_EQ(get(reader, "k120", kForever), result);
  EXPECT_EQ(cache_.size(), cached_blocks);
}

// 2000 keys, each with commit timestamp 1 + i, are read by 4 threads through one reader, while a
// small cache keeps evicting blocks.
TEST_F(SsTableTest, ConcurrentLookupsShareOneReaderAndCache) {
  std::vector<SsTableEntry> entries;
  for (int i = 0; i < 2000; ++i)
    entries.emplace_back(ik("k" + std::to_string(10000 + i), 1 + i), fact(std::to_string(i)));
  const SsTableReader reader = open(build(entries, 512));
  BlockCache small_cache(4096);  // small enough to keep evicting while threads read
  std::vector<std::thread> threads;
  // Each thread writes only its own counter, so the threads share no counter.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 3000; ++n) {
        // For example, thread 1 at n = 0 reads key index 11. The stride of 37 spreads each
        // thread's reads over all 2000 keys.
        const int i = (n * 37 + t * 11) % 2000;
        auto got = reader.get_visible(table_bytes("k" + std::to_string(10000 + i)), kForever,
                                      std::nullopt, kHasher, small_cache);
        if (!got || got->value != VisibleVersion{static_cast<std::uint64_t>(1 + i),
                                                 table_bytes(std::to_string(i))}) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// "short" cannot be decoded as an internal key. It is still stored and iterated, but it sets no
// filter bits.
TEST_F(SsTableTest, EntriesWithUndecodableKeysAreWrittenButNotInTheFilter) {
  // In key order, as the builder requires: "ok" 00 … sorts before "short".
  const std::vector<SsTableEntry> entries = {{ik("ok", 1), fact("y")}, {table_bytes("short"), fact("x")}};
  const SsTableReader reader = open(build(entries));
  EXPECT_EQ(reader.iter_all_entries().value(), entries);
  EXPECT_TRUE(reader.bloom().may_contain(table_bytes("ok"), kHasher));
  // Sized for the one decodable key: the minimum of 64 bits.
  EXPECT_EQ(reader.bloom().num_bits(), 64u);
}

TEST_F(SsTableTest, BuildingIntoAMissingDirectoryIsAnIoError) {
  auto built = build_sstable(dir_.path("no/such/dir/t.sst"), {}, 4096, 10, kHasher);
  ASSERT_FALSE(built.has_value());
  // The missing parent directory must surface as ErrorKind::Io, not as a crash or an empty result.
  EXPECT_EQ(built.error().kind(), ErrorKind::Io);
}

// Adding the entries one at a time through create, add and finish must write a file byte-identical
// to the one-shot build with the same block size and bits per key.
TEST_F(SsTableTest, StreamingBuilderWritesTheSameBytes) {
  std::vector<SsTableEntry> entries;
  for (int i = 0; i < 300; ++i)
    entries.emplace_back(ik("key" + std::to_string(1000 + i), 9), fact("value"));
  const std::string whole = build(entries, 512, 10, "whole.sst");
  auto builder = SsTableBuilder::create(dir_.path("stream.sst"), 512, 10, kHasher).value();
  for (const auto& [key, value] : entries) ASSERT_TRUE(builder.add(key, value).has_value());
  EXPECT_EQ(builder.finish().value().entry_count, entries.size());
  EXPECT_EQ(util::read_file(dir_.path("stream.sst")).value(), util::read_file(whole).value());
}

}  // namespace
}  // namespace nimbrook::storage
