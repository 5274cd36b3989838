// Damaged table files: every failure must be an error value (or, for a point
// lookup reaching a block outside the file, a quiet stop), never a crash or a
// read outside the file. Run under AddressSanitizer as well.
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hasher.h"
#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/block_cache.h"
#include "storage/bloom.h"
#include "storage/sstable_builder.h"
#include "storage/sstable_format.h"
#include "storage/sstable_reader.h"
#include "test_dir.h"
#include "util/file.h"
#include "util/varint.h"

namespace nimbrook::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One hasher builds every filter (in assemble and build_sstable) and probes it in every lookup,
// since a bloom filter must be probed with the hash it was built with.
const FnvMixHasher kDamageHasher;
// Used as the FactValue::encode argument of stored values and as the read bound passed to
// open-ended lookups.
constexpr std::uint64_t kDamageForever = UINT64_MAX;

Bytes damage_bytes(std::string_view s) { return {s.begin(), s.end()}; }
Bytes damage_ik(std::string_view user_key, std::uint64_t ts) {
  return ledger::encode_internal_key(damage_bytes(user_key), ts);
}
Bytes damage_fact(std::string_view value) { return ledger::FactValue::encode(0, kDamageForever, damage_bytes(value)); }

void write_bytes(const std::string& path, const Bytes& data) {
  // A file of the same size is overwritten in place: truncating or removing a
  // written file can cost a flush or a discard, and the damage tests write
  // thousands of variants.
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == data.size()) {
    // Opening for input and output keeps the file without truncating it, and because the sizes
    // match, the write covers every byte.
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good());
    return;
  }
  // Otherwise the path is removed and the file is created again at the new size.
  ASSERT_TRUE(util::remove_file(path).has_value());
  auto file = util::File::create(path).value();
  ASSERT_TRUE(file.write_all(data).has_value());
}

// Stores v little-endian, lowest byte first: set_u32(b, 4, 3) writes 03 00 00 00 over the version
// field that assemble puts after the magic.
void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A block as the test wants it stored: raw entries plus the index record's key.
struct RawBlock {
  // Uncompressed entries in the block's raw form; assemble compresses them itself for version 2.
  Bytes raw;
  // Written into the block's index record as given, with no check against raw, so a test can pair
  // a block with any index key.
  Bytes last_key;
};

// Same entry layout as a block holds: varint key length, varint value length, key, value, for each
// entry in order.
Bytes raw_entries(const std::vector<SsTableEntry>& entries) {
  Bytes raw;
  for (const auto& [key, value] : entries) {
    util::varint::put(raw, key.size());
    util::varint::put(raw, value.size());
    raw.insert(raw.end(), key.begin(), key.end());
    raw.insert(raw.end(), value.begin(), value.end());
  }
  return raw;
}

// Assembles a table file by hand: version 1 stores blocks raw, version 2 as
// raw length + LZ4 block. `bloom_keys` feed the filter.
Bytes assemble(std::uint32_t version, const std::vector<RawBlock>& blocks,
               const std::vector<Bytes>& bloom_keys) {
  Bytes file;
  // Header of 12 bytes: magic, version and the u32 4096, each little-endian.
  put_u32_le(file, kSstableMagic);
  put_u32_le(file, version);
  put_u32_le(file, 4096);
  std::vector<IndexEntry> index;
  for (const RawBlock& block : blocks) {
    Bytes stored;
    if (version == kSstableVersionUncompressed) {
      stored = block.raw;
    } else {
      // Version 2 stores the raw length first, so the reader knows the decompressed size. After it
      // come only the n bytes LZ4 produced, not the whole bound-sized buffer.
      put_u32_le(stored, static_cast<std::uint32_t>(block.raw.size()));
      Bytes lz(LZ4_compressBound(static_cast<int>(block.raw.size())));
      const int n = LZ4_compress_default(
          reinterpret_cast<const char*>(block.raw.data()), reinterpret_cast<char*>(lz.data()),
          static_cast<int>(block.raw.size()), static_cast<int>(lz.size()));
      stored.insert(stored.end(), lz.begin(), lz.begin() + n);
    }
    // The recorded offset is where the block's u32 length prefix starts (written next), and
    // stored_len counts the stored bytes without that prefix. For example, a version 1 block of 30
    // raw bytes takes 34 file bytes and records stored_len 30.
    index.push_back({block.last_key, file.size(), static_cast<std::uint32_t>(stored.size())});
    put_u32_le(file, static_cast<std::uint32_t>(stored.size()));
    file.insert(file.end(), stored.begin(), stored.end());
  }
  const std::uint64_t index_offset = file.size();
  // Index block: a u32 record count, then for each record a varint-prefixed last key, a u64 offset
  // and a u32 stored length. A record with a key under 128 bytes therefore takes 1 + key + 12
  // bytes.
  put_u32_le(file, static_cast<std::uint32_t>(index.size()));
  for (const IndexEntry& e : index) {
    util::varint::put_bytes(file, e.last_key);
    put_u64_le(file, e.offset);
    put_u32_le(file, e.stored_len);
  }
  // The bloom block runs from here to the footer. The footer is the last 20 bytes: index offset,
  // bloom offset (u64 each) and the u32 footer magic.
  const std::uint64_t bloom_offset = file.size();
  BloomFilter::new_for_keys(bloom_keys, 10, kDamageHasher).encode_to(file);
  put_u64_le(file, index_offset);
  put_u64_le(file, bloom_offset);
  put_u32_le(file, kSstableFooterMagic);
  return file;
}

class SsTableDamageTest : public ::testing::Test {
 protected:
  // A small valid file built by the writer: 20 keys over several blocks.
  Bytes valid_file() {
    std::vector<SsTableEntry> entries;
    for (int i = 0; i < 20; ++i)
      entries.emplace_back(damage_ik("key" + std::to_string(10 + i), 1), damage_fact("value"));
    const std::string path = dir_.path("valid.sst");
    EXPECT_TRUE(build_sstable(path, entries, 128, 10, kDamageHasher).has_value());
    return util::read_file(path).value();
  }

  std::string store(const Bytes& data, const std::string& name = "damaged.sst") {
    const std::string path = dir_.path(name);
    write_bytes(path, data);
    return path;
  }

  // Opens `data` and runs every read on it; each must return, with a value or
  // an error. Returns the open error's text, or "" when the file opened.
  std::string exercise(const Bytes& data, const std::vector<Bytes>& probe_keys) {
    // The path is fixed per name, so each call overwrites the previous damaged file. An open
    // failure returns its text at once, and no reads are tried.
    auto reader = SsTableReader::open(store(data));
    if (!reader) return reader.error().to_string();
    // A fresh cache per call means nothing read from an earlier variant's file can be served to
    // this one.
    BlockCache cache(1 << 16);
    ignore_error(reader->iter_all_entries(), "only the absence of a crash is checked");
    // Each key is looked up with two different sets of read bounds.
    for (const Bytes& key : probe_keys) {
      ignore_error(reader->get_visible(key, kDamageForever, std::nullopt, kDamageHasher, cache),
                   "only the absence of a crash is checked");
      ignore_error(reader->get_visible(key, 1, 5, kDamageHasher, cache), "as above");
    }
    // Every indexed block is also read directly, including blocks a lookup would not reach because
    // the filter or the index turned the key away.
    for (const IndexEntry& e : reader->index()) {
      ignore_error(reader->read_block_data(e.offset, e.stored_len), "as above");
    }
    return "";
  }

  static std::vector<Bytes> probe_keys() {
    // key0 to key39 plus the empty key. Against valid_file, which holds key10 to key29, 20 are
    // present and 20 absent.
    std::vector<Bytes> keys;
    for (int i = 0; i < 40; ++i) keys.push_back(damage_bytes("key" + std::to_string(i)));
    keys.push_back({});
    return keys;
  }

  TestDir dir_;
};

struct Footer {
  std::uint64_t index_offset, bloom_offset;
};
// The footer is the last 20 bytes, so the index offset sits at size - 20 and the bloom offset at
// size - 12; f must be at least 20 bytes long.
Footer footer_of(const Bytes& f) {
  return {load_u64_le(f.data() + f.size() - 20), load_u64_le(f.data() + f.size() - 12)};
}

TEST_F(SsTableDamageTest, OpenRejectsDamagedFramingWithExactMessages) {
  const Bytes valid = valid_file();
  const Footer footer = footer_of(valid);
  const std::size_t len = valid.size();
  struct Row {
    std::string what;
    std::function<void(Bytes&)> damage;
    std::string error;
  };
  // Expected texts are compared whole. Worked sizes: 31 bytes is one under the 12-byte header plus
  // the 20-byte footer. The bloom offset at len - 25 leaves five bytes before the footer at len -
  // 20, and len - 19 lies one byte inside the footer. An index count of 0xffffffff is expected to
  // surface as the varint decoder's error, not as a count check.
  const std::vector<Row> rows = {
      {"empty file", [](Bytes& b) { b.clear(); }, "sstable format error: sstable too short"},
      {"31 bytes", [](Bytes& b) { b.resize(31); }, "sstable format error: sstable too short"},
      {"bad magic", [](Bytes& b) { b[0] ^= 1; }, "sstable format error: sstable bad magic"},
      {"version 3", [](Bytes& b) { set_u32(b, 4, 3); },
       "sstable format error: unsupported SSTable version: 3"},
      {"version 0", [](Bytes& b) { set_u32(b, 4, 0); },
       "sstable format error: unsupported SSTable version: 0"},
      {"footer magic", [](Bytes& b) { b.back() ^= 0x80; },
       "sstable format error: footer magic mismatch"},
      {"swapped footer offsets",
       [&](Bytes& b) {
         // Swapping puts the bloom offset before the index offset, which is out of range even
         // though both point inside the file.
         set_u64(b, len - 20, footer.bloom_offset);
         set_u64(b, len - 12, footer.index_offset);
       },
       "sstable format error: footer offsets out of range"},
      {"equal footer offsets", [&](Bytes& b) { set_u64(b, len - 12, footer.index_offset); },
       "sstable format error: footer offsets out of range"},
      {"bloom offset inside the footer", [&](Bytes& b) { set_u64(b, len - 12, len - 19); },
       "sstable format error: footer offsets out of range"},
      {"huge offsets that would wrap",
       [&](Bytes& b) {
         // Both offsets lie past the file, and adding any length to them would wrap around 2^64.
         set_u64(b, len - 20, UINT64_MAX - 2);
         set_u64(b, len - 12, UINT64_MAX);
       },
       "sstable format error: footer offsets out of range"},
      {"index block of 3 bytes", [&](Bytes& b) { set_u64(b, len - 20, footer.bloom_offset - 3); },
       "sstable format error: index block too short"},
      {"index count beyond its records",
       [&](Bytes& b) { set_u32(b, footer.index_offset, 0xffffffff); }, "invalid varint"},
      {"index key length past the block",
       [&](Bytes& b) {
         b[footer.index_offset + 4] = 0xff;  // key length 16383
         b[footer.index_offset + 5] = 0x7f;
       },
       "sstable format error: index entry out of range"},
      {"bloom block of 5 bytes", [&](Bytes& b) { set_u64(b, len - 12, len - 25); },
       "sstable format error: invalid bloom block encoding"},
      {"bloom num_bits 0", [&](Bytes& b) { set_u32(b, footer.bloom_offset, 0); },
       "sstable format error: invalid bloom block encoding"},
      {"bloom num_bits beyond its bytes",
       [&](Bytes& b) {
         // The byte count is read from bloom_offset + 5. One bit more than 8 times that count
         // needs a byte the block does not have: 8 bytes hold 64 bits, so 65 is rejected.
         set_u32(b, footer.bloom_offset, 8 * load_u32_le(&b[footer.bloom_offset + 5]) + 1);
       },
       "sstable format error: invalid bloom block encoding"},
      {"bloom byte count huge", [&](Bytes& b) { set_u32(b, footer.bloom_offset + 5, 0xfffffff0); },
       "sstable format error: invalid bloom block encoding"},
  };
  // Each row damages its own copy. No probe keys are passed, since only the open result is judged.
  for (const Row& row : rows) {
    Bytes damaged = valid;
    row.damage(damaged);
    EXPECT_EQ(exercise(damaged, {}), row.error) << row.what;
  }
  // The undamaged file must open and answer every probe.
  EXPECT_EQ(exercise(valid, probe_keys()), "");
}

// Reads of files whose framing is sound but whose blocks are not.
TEST_F(SsTableDamageTest, DamagedBlocksGiveErrorsFromEveryRead) {
  // Every block below is stored under this index key with "k" in the bloom filter, so the framing
  // is sound and open must succeed; only the block contents differ.
  const Bytes key = damage_ik("k", 1);
  const Bytes good = raw_entries({{key, damage_fact("v")}});
  Bytes long_key = good;
  long_key[0] = 0x7f;  // key length runs past the block
  // A varint whose continuation bit is set, with no byte after it.
  Bytes bad_varint = {0x80};
  // A one-byte key length of 11 and then nothing, so the value length is missing.
  Bytes no_value_len = {0x0b};
  // The bare user key is stored where an internal key belongs.
  Bytes short_key = raw_entries({{damage_bytes("k"), damage_fact("v")}});
  // A value that was not built by FactValue::encode.
  Bytes short_value = raw_entries({{key, damage_bytes("tiny")}});
  struct Row {
    std::string what;
    std::uint32_t version;
    Bytes raw;
    std::string iter_error;  // "" when iteration succeeds
    std::string get_error;   // "" when the lookup succeeds
  };
  // Rows with an empty iter_error but a set get_error show that iteration succeeds on entries
  // whose key or value the lookup cannot decode. The framing faults fail both, in either version.
  const std::vector<Row> rows = {
      {"entry out of bounds v1", 1, long_key, "sstable format error: entry out of bounds",
       "sstable format error: entry out of bounds"},
      {"entry out of bounds v2", 2, long_key, "sstable format error: entry out of bounds",
       "sstable format error: entry out of bounds"},
      {"malformed key length", 1, bad_varint, "invalid varint", "invalid varint"},
      {"key length without value length", 2, no_value_len, "invalid varint", "invalid varint"},
      {"undecodable internal key", 2, short_key, "",
       "sstable format error: internal key too short"},
      {"undecodable stored value", 1, short_value, "",
       "sstable format error: fact value too short"},
      {"sound block v1", 1, good, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = store(assemble(row.version, {{row.raw, key}}, {damage_bytes("k")}));
    auto reader = SsTableReader::open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    auto all = reader->iter_all_entries();
    EXPECT_EQ(all ? "" : all.error().to_string(), row.iter_error);
    BlockCache cache(1 << 16);
    auto got = reader->get_visible(damage_bytes("k"), kDamageForever, std::nullopt, kDamageHasher, cache);
    EXPECT_EQ(got ? "" : got.error().to_string(), row.get_error);
    // A failed read leaves the reader and the cache usable.
    auto again = reader->get_visible(damage_bytes("k"), kDamageForever, std::nullopt, kDamageHasher, cache);
    // Asked again with the same cache, the lookup must end the same way, so a failure leaves
    // nothing behind that changes the second answer.
    EXPECT_EQ(again.has_value(), got.has_value());
  }
}

// Lookups read a key's versions newest first only where every block of the
// key's run is known to be sound; a damaged older version keeps failing the
// lookup exactly as the plain walk reports it, however often it is asked,
// while keys in sound blocks of the same file are read normally.
TEST_F(SsTableDamageTest, ADamagedOlderVersionFailsEveryLookupOfItsKey) {
  // A block holding a and b that every row puts first; it sorts before k, so the damaged block is
  // never the table's first.
  const std::vector<SsTableEntry> head = {{damage_ik("a", 1), damage_fact("a1")}, {damage_ik("b", 1), damage_fact("b1")}};
  // k@1 sorts before k@2 in a block, so this damaged oldest version comes first in the key's run.
  const SsTableEntry damaged{damage_ik("k", 1), damage_bytes("tiny")};  // shorter than a stored value
  struct Row {
    std::string what;
    std::vector<std::vector<SsTableEntry>> blocks;
  };
  // Row one has blocks [a, b], [k@1, k@2], [z]. Row two has [a, b], [k@1], [k@2, z], so the key's
  // run spans two blocks.
  const std::vector<Row> rows = {
      {"both versions in one block", {head, {damaged, {damage_ik("k", 2), damage_fact("k2")}}, {{damage_ik("z", 1), damage_fact("z1")}}}},
      {"the newer version in the next block",
       {head, {damaged}, {{damage_ik("k", 2), damage_fact("k2")}, {damage_ik("z", 1), damage_fact("z1")}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<RawBlock> blocks;
    // Each block's index key is its last entry's key, the rule the block layout check enforces.
    for (const auto& entries : row.blocks) blocks.push_back({raw_entries(entries), entries.back().first});
    // k is fed to the bloom filter twice, once per version.
    auto reader = SsTableReader::open(
                      store(assemble(2, blocks, {damage_bytes("a"), damage_bytes("b"), damage_bytes("k"), damage_bytes("k"), damage_bytes("z")})))
                      .value();
    BlockCache cache(1 << 16);
    // Three rounds share one cache: neither the sound reads of b and z nor the earlier failures
    // may change the next answer.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The blocks around the damaged one are read (and judged sound) first.
      for (const char* key : {"b", "z"}) {
        EXPECT_EQ(reader.get_visible(damage_bytes(key), kDamageForever, std::nullopt, kDamageHasher, cache)
                      .value()
                      .value->value,
                  damage_bytes(std::string(key) + "1"));
      }
      // The newest version, k@2, is sound, yet the lookup fails on the damaged k@1.
      auto got = reader.get_visible(damage_bytes("k"), kDamageForever, std::nullopt, kDamageHasher, cache);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), "sstable format error: fact value too short");
      // A full check of all blocks must keep reporting the damage.
      EXPECT_FALSE(reader.check_all_blocks());
    }
    // As of 0 no version of "k" is visible, so the damaged value is never decoded.
    EXPECT_EQ(reader.get_visible(damage_bytes("k"), 0, std::nullopt, kDamageHasher, cache).value().value,
              std::nullopt);
  }
}

TEST_F(SsTableDamageTest, UncompressedVersionOneFilesAreRead) {
  // Two version 1 blocks with k split between them: k@1 ends the first block and k@2 starts the
  // second.
  const std::vector<SsTableEntry> first = {{damage_ik("a", 1), damage_fact("a1")}, {damage_ik("k", 1), damage_fact("k1")}};
  const std::vector<SsTableEntry> second = {{damage_ik("k", 2), damage_fact("k2")}, {damage_ik("z", 1), damage_fact("z1")}};
  const std::string path = store(assemble(
      1, {{raw_entries(first), first.back().first}, {raw_entries(second), second.back().first}},
      {damage_bytes("a"), damage_bytes("k"), damage_bytes("k"), damage_bytes("z")}));
  auto reader = SsTableReader::open(path).value();
  EXPECT_EQ(reader.version(), 1u);
  std::vector<SsTableEntry> all = first;
  all.insert(all.end(), second.begin(), second.end());
  // Iteration returns every entry in file order across both blocks.
  EXPECT_EQ(reader.iter_all_entries().value(), all);
  BlockCache cache(1 << 16);
  auto got = reader.get_visible(damage_bytes("k"), kDamageForever, std::nullopt, kDamageHasher, cache).value();
  // The result names block 0, the first block holding k, while the value is k@2 from block 1.
  EXPECT_EQ(got.block_index, 0u);
  EXPECT_EQ(got.value, (VisibleVersion{2, damage_bytes("k2")}));
}

TEST_F(SsTableDamageTest, DamagedLengthsInBlocksAreErrorsBeforeAnyAllocation) {
  const Bytes valid = valid_file();
  const Footer footer = footer_of(valid);
  // The index block is the bytes between the two footer offsets.
  auto index =
      parse_index_block(
          std::span(valid).subspan(footer.index_offset, footer.bloom_offset - footer.index_offset))
          .value();
  ASSERT_GE(index.size(), 2u);
  // Index offsets point at the block's u32 length prefix, so block 0's raw-length field is 4 bytes
  // further on.
  const std::size_t block0 = index[0].offset;
  const std::uint32_t raw0 = load_u32_le(&valid[block0 + 4]);
  // Position of block 0's stored length inside its index record.
  const std::size_t record0_len = footer.index_offset + 4 + 1 + index[0].last_key.size() + 8;
  const std::string lz4 = "sstable format error: LZ4 decompress error: ";
  struct Row {
    std::string what;
    std::function<void(Bytes&)> damage;
    std::string error_prefix;
  };
  // Only each row's prefix is compared, and the text after it is not checked.
  const std::vector<Row> rows = {
      {"raw length 2^32-1", [&](Bytes& b) { set_u32(b, block0 + 4, 0xffffffff); },
       lz4 + "raw length 4294967295 exceeds what"},
      {"raw length one too long", [&](Bytes& b) { set_u32(b, block0 + 4, raw0 + 1); },
       lz4 + "decompressed " + std::to_string(raw0) + " bytes, expected"},
      {"raw length one too short", [&](Bytes& b) { set_u32(b, block0 + 4, raw0 - 1); }, lz4},
      {"stored length below 4 in the index", [&](Bytes& b) { set_u32(b, record0_len, 2); },
       lz4 + "stored block shorter than its raw length field"},
      {"stored length 2^32-1 in the index", [&](Bytes& b) { set_u32(b, record0_len, 0xffffffff); },
       "sstable format error: index offset out of range"},
      {"offset that wraps with its length",
       [&](Bytes& b) { set_u64(b, record0_len - 8, UINT64_MAX - 1); },
       "sstable format error: index offset out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes damaged = valid;
    row.damage(damaged);
    // The damage sits inside a block or in an index record's numbers, so open still succeeds and
    // only iteration must fail.
    auto reader = SsTableReader::open(store(damaged)).value();
    auto all = reader.iter_all_entries();
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().to_string().substr(0, row.error_prefix.size()), row.error_prefix);
  }
}

TEST_F(SsTableDamageTest, LookupStopsQuietlyAtABlockOutsideTheFile) {
  const std::vector<SsTableEntry> first = {{damage_ik("k", 1), damage_fact("k1")}, {damage_ik("k", 2), damage_fact("k2")}};
  const std::vector<SsTableEntry> second = {{damage_ik("k", 3), damage_fact("k3")}};
  Bytes file = assemble(
      2, {{raw_entries(first), first.back().first}, {raw_entries(second), second.back().first}},
      {damage_bytes("k")});
  // Point the second index record far beyond the end of the file.
  const Footer footer = footer_of(file);
  auto index = parse_index_block(std::span(file).subspan(footer.index_offset,
                                                         footer.bloom_offset - footer.index_offset))
                   .value();
  // Skips the 4-byte count, then record 0 (1 + key + 12 bytes), then record 1's length byte and
  // key, landing on record 1's u64 offset.
  const std::size_t record1_offset =
      footer.index_offset + 4 + (1 + index[0].last_key.size() + 12) + 1 + index[1].last_key.size();
  // 1 << 20 is 1048576, far past the end of this small file.
  set_u64(file, record1_offset, 1 << 20);
  auto reader = SsTableReader::open(store(file)).value();
  ASSERT_EQ(reader.index()[1].offset, 1u << 20);

  // A full walk reaches the second block and must report it.
  EXPECT_EQ(reader.iter_all_entries().error().to_string(),
            "sstable format error: index offset out of range");
  BlockCache cache(1 << 16);
  // The lookup gives k@2 from block 0 instead of an error, although k@3 sits in the unreachable
  // block.
  const SsTableGetResult got =
      reader.get_visible(damage_bytes("k"), kDamageForever, std::nullopt, kDamageHasher, cache).value();
  EXPECT_EQ(got, (SsTableGetResult{0, VisibleVersion{2, damage_bytes("k2")}, true}));
}

TEST_F(SsTableDamageTest, EveryTruncationFailsToOpen) {
  const Bytes valid = valid_file();
  // Every strict prefix, down to the empty file, must be refused at open.
  for (std::size_t len = 0; len < valid.size(); ++len) {
    const Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_NE(exercise(cut, probe_keys()), "") << "length " << len;
  }
}

// A file whose length is a whole number of pages: a read past its end leaves
// the mapping and faults, so any missing bound check shows here.
Bytes page_sized_file(TestDir& dir) {
  // A fixed seed, so the same file is found on every run.
  std::mt19937 rng(7);
  std::vector<SsTableEntry> entries;
  for (int i = 0; i < 30; ++i) {
    std::string value(40, ' ');
    // Characters from '!' up to 89 above it.
    for (char& c : value) c = static_cast<char>('!' + rng() % 90);
    entries.emplace_back(damage_ik("key" + std::to_string(10 + i), 1 + i % 3), damage_fact(value));
  }
  const std::string path = dir.path("page.sst");
  // Grows the padding value one byte at a time until the built file is exactly 4096 bytes. zz
  // sorts after every key entry, so it lands in the last block.
  for (std::size_t pad = 0; pad < 4096; ++pad) {
    std::vector<SsTableEntry> padded = entries;
    padded.emplace_back(damage_ik("zz", 1), damage_fact(std::string(pad, 'p')));
    std::string value;
    for (std::size_t i = 0; i < pad; ++i) value += static_cast<char>('!' + rng() % 90);
    padded.back().second = damage_fact(value);
    // A failed build ends the search, and the failure is reported below.
    if (!build_sstable(path, padded, 256, 10, kDamageHasher)) break;
    Bytes data = util::read_file(path).value();
    if (data.size() == 4096) return data;
  }
  ADD_FAILURE() << "no page-sized table file found";
  return {};
}

TEST_F(SsTableDamageTest, EveryFlippedByteGivesAValueOrAnError) {
  const Bytes valid = page_sized_file(dir_);
  ASSERT_EQ(valid.size(), 4096u);
  const auto keys = probe_keys();
  int rejected = 0;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    // Each byte gets its low bit, its high bit and all its bits flipped: 4096 × 3 = 12288
    // variants.
    for (std::uint8_t mask : {0x01, 0x80, 0xff}) {
      Bytes damaged = valid;
      damaged[at] ^= mask;
      rejected += exercise(damaged, keys).empty() ? 0 : 1;
    }
  }
  // At least one variant must be refused at open.
  EXPECT_GT(rejected, 0);
}

TEST_F(SsTableDamageTest, RandomDamageNeverCrashes) {
  const Bytes valid = page_sized_file(dir_);
  ASSERT_FALSE(valid.empty());
  const auto keys = probe_keys();
  // A fixed seed, so each run replays the same 1500 damages.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 1500; ++round) {
    Bytes damaged = valid;
    switch (rng() % 4) {
      case 0:  // a few random bytes
        for (int n = 1 + rng() % 8; n > 0; --n)
          damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:  // a 32-bit field set to an extreme
        // The start is at most size - 4, so all four bytes stay inside the file.
        set_u32(damaged, rng() % (damaged.size() - 3), rng() % 2 ? 0xffffffff : 0x7fffffff);
        break;
      case 2:  // a run of 0xff, as a huge varint or length
        // The run stops after 12 bytes or at the end of the file, whichever comes first.
        for (std::size_t at = rng() % damaged.size(), n = 1 + rng() % 12;
             n > 0 && at < damaged.size(); --n, ++at) {
          damaged[at] = 0xff;
        }
        break;
      default: {  // cut, then keep the original footer so that the framing still parses
        // The result is keep + 20 bytes, always shorter than the valid file, while its footer
        // still holds the offsets of the full file.
        const std::size_t keep = rng() % (damaged.size() - 20);
        Bytes cut(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(keep));
        cut.insert(cut.end(), damaged.end() - 20, damaged.end());
        damaged = std::move(cut);
        break;
      }
    }
    // The result is ignored: returning at all is the check.
    exercise(damaged, keys);
  }
}

}  // namespace
}  // namespace nimbrook::storage
