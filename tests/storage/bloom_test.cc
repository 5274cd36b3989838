/*
 * Checks BloomFilter with FnvMixHasher. It covers building from keys or from precomputed 64-bit
 * key hashes, how the probe count and bit count follow bits per key, encode and decode with
 * decode's checks, and may_contain. Probe positions come from double hashing, where h2 is the hash
 * of h1's eight little-endian bytes. A reference computation rebuilds the bits from that
 * definition for many sizes. Every added key must be found, and any other key passes only when all
 * of its probe bits are set.
 */
#include "storage/bloom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hasher.h"

namespace nimbrook::storage {
namespace {

std::vector<std::uint8_t> key_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Keys are the prefix followed by 0, 1, 2 and so on; different prefixes keep member and non-member
// sets apart.
std::vector<std::vector<std::uint8_t>> numbered_keys(int count, std::string_view prefix) {
  std::vector<std::vector<std::uint8_t>> keys;
  for (int i = 0; i < count; ++i) keys.push_back(key_bytes(std::string(prefix) + std::to_string(i)));
  return keys;
}

// One shared hasher, because building, probing and the reference computation must all hash alike
// or their probe bits would not line up.
const FnvMixHasher kBloomHasher;

// Pins the exact bytes for one key at 10 bits per key, so any change to hashing, sizing or the
// encoded layout shows up here.
TEST(BloomFilter, FilterOfAbcMatchesTheStoredBytes) {
  const std::vector<std::vector<std::uint8_t>> keys = {key_bytes("abc")};
  const BloomFilter filter = BloomFilter::new_for_keys(keys, 10, kBloomHasher);
  // One key at 10 bits per key asks for only 10 bits, so the size is raised to the minimum of 64.
  EXPECT_EQ(filter.num_bits(), 64u);
  EXPECT_EQ(filter.num_hashes(), 7);
  EXPECT_EQ(filter.bits(),
            (std::vector<std::uint8_t>{0x0a, 0x00, 0x00, 0x40, 0x05, 0x00, 0x00, 0xa0}));
  EXPECT_EQ(filter.encode(),
            (std::vector<std::uint8_t>{0x40, 0x00, 0x00, 0x00, 0x07, 0x08, 0x00, 0x00, 0x00, 0x0a,
                                       0x00, 0x00, 0x40, 0x05, 0x00, 0x00, 0xa0}));
  EXPECT_TRUE(filter.may_contain(key_bytes("abc"), kBloomHasher));
}

TEST(BloomFilter, FilterOfNoKeysHas64ClearBitsAndRejectsEverything) {
  const BloomFilter filter = BloomFilter::new_for_keys({}, 10, kBloomHasher);
  EXPECT_EQ(filter.num_bits(), 64u);
  EXPECT_EQ(filter.bits(), std::vector<std::uint8_t>(8, 0));
  for (const auto& key : numbered_keys(50, "k")) EXPECT_FALSE(filter.may_contain(key, kBloomHasher));
  EXPECT_FALSE(filter.may_contain({}, kBloomHasher));
}

TEST(BloomFilter, ProbeCountFollowsBitsPerKey) {
  struct Row {
    std::uint64_t bits_per_key;
    int hashes;
  };
  for (const Row& row : {Row{0, 1}, Row{1, 1}, Row{3, 2}, Row{4, 3}, Row{5, 3}, Row{10, 7},
                         Row{16, 11}, Row{17, 12}, Row{20, 12}, Row{1000, 12}}) {
    // The rows fit bits_per_key times ln 2, rounded and held between 1 and 12: 10 gives 6.93, so
    // 7; 17 gives 11.78, so 12, which is the cap; 0 is raised to 1.
    EXPECT_EQ(BloomFilter::hashes_for(row.bits_per_key), row.hashes) << row.bits_per_key;
  }
}

TEST(BloomFilter, SizeGrowsWithTheKeyCountIncludingRepeats) {
  struct Row {
    int keys;
    std::uint64_t bits_per_key;
    std::uint32_t num_bits;
    std::size_t byte_count;
  };
  // num_bits is keys times bits per key, at least 64, stored in whole bytes. 6 keys at 10 give 60,
  // raised to 64; 13 keys at 5 give 65 bits in 9 bytes; 100 keys at 10 give 1000 bits in 125
  // bytes.
  for (const Row& row :
       {Row{1, 10, 64, 8}, Row{6, 10, 64, 8}, Row{13, 5, 65, 9}, Row{100, 10, 1000, 125}}) {
    // Every key is the same: repeats still count toward the size.
    const std::vector<std::vector<std::uint8_t>> keys(row.keys, key_bytes("same"));
    const BloomFilter filter = BloomFilter::new_for_keys(keys, row.bits_per_key, kBloomHasher);
    EXPECT_EQ(filter.num_bits(), row.num_bits) << row.keys;
    EXPECT_EQ(filter.bits().size(), row.byte_count) << row.keys;
  }
}

TEST(BloomFilter, EveryAddedKeyIsFoundAndFewOthersPass) {
  const auto keys = numbered_keys(2000, "user/");
  const BloomFilter filter = BloomFilter::new_for_keys(keys, 10, kBloomHasher);
  for (const auto& key : keys) ASSERT_TRUE(filter.may_contain(key, kBloomHasher));
  int false_positives = 0;
  for (const auto& key : numbered_keys(10000, "other/")) {
    false_positives += filter.may_contain(key, kBloomHasher) ? 1 : 0;
  }
  // About 1% is expected at 10 bits per key; 3% leaves room for the hash.
  EXPECT_LT(false_positives, 300);
}

// The hash builder is fed hash64 of each key, the same first hash the key builder starts from, so
// the two filters must compare equal bit for bit.
TEST(BloomFilter, BuildingFromKeyHashesGivesTheSameFilter) {
  const auto keys = numbered_keys(300, "k");
  std::vector<std::uint64_t> hashes;
  for (const auto& key : keys) hashes.push_back(kBloomHasher.hash64(key));
  EXPECT_EQ(BloomFilter::new_for_key_hashes(hashes, 10, kBloomHasher),
            BloomFilter::new_for_keys(keys, 10, kBloomHasher));
}

// decode reads only the header and the bit bytes that the header calls for, so bytes appended
// after them leave the result unchanged.
TEST(BloomFilter, EncodingRoundTripsAndIgnoresTrailingBytes) {
  const auto keys = numbered_keys(100, "k");
  const BloomFilter filter = BloomFilter::new_for_keys(keys, 7, kBloomHasher);
  std::vector<std::uint8_t> encoded = filter.encode();
  ASSERT_EQ(encoded.size(), BloomFilter::kHeaderBytes + filter.bits().size());
  EXPECT_EQ(BloomFilter::decode(encoded), filter);
  encoded.insert(encoded.end(), {1, 2, 3});
  EXPECT_EQ(BloomFilter::decode(encoded), filter);
}

// Each row is a whole encoded block. decode must return no value for a block shorter than a
// header, for fewer bit bytes than the header states, for a zero bit count, for a bit count beyond
// the bytes, and for a byte count too large to be present.
TEST(BloomFilter, DecodeRejectsShortAndInconsistentBlocks) {
  struct Row {
    std::string what;
    std::vector<std::uint8_t> encoded;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"8 bytes", {0x40, 0, 0, 0, 7, 8, 0, 0}, false},
      {"header promising 8 bytes, none present", {0x40, 0, 0, 0, 7, 8, 0, 0, 0}, false},
      {"one bit byte missing", {0x40, 0, 0, 0, 7, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, false},
      {"num_bits 0", {0, 0, 0, 0, 7, 1, 0, 0, 0, 0xff}, false},
      {"num_bits beyond the bits", {0x41, 0, 0, 0, 7, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"byte count near 2^32", {0x40, 0, 0, 0, 7, 0xff, 0xff, 0xff, 0xff, 1, 2}, false},
      {"64 bits in 8 bytes", {0x40, 0, 0, 0, 7, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"1 bit in 1 byte", {1, 0, 0, 0, 3, 1, 0, 0, 0, 1}, true},
      {"empty bit count with no probes", {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BloomFilter::decode(row.encoded).has_value(), row.valid) << row.what;
  }
}

// Zero probes is accepted on decode when the bit count is nonzero. With no bit to test,
// may_contain cannot reject, so every key passes.
TEST(BloomFilter, DecodedFilterWithoutProbesAcceptsEveryKey) {
  const std::vector<std::uint8_t> encoded = {0x40, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::optional<BloomFilter> filter = BloomFilter::decode(encoded);
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(filter->may_contain(key_bytes("anything"), kBloomHasher));
}

// A damaged block with many probes over one bit must test inside its bits.
TEST(BloomFilter, DecodedFilterWithOddSizesTestsWithinItsBits) {
  const std::vector<std::uint8_t> encoded = {1, 0, 0, 0, 0xff, 1, 0, 0, 0, 0x01};
  const std::optional<BloomFilter> filter = BloomFilter::decode(encoded);
  ASSERT_TRUE(filter.has_value());
  // Each probe is taken modulo a num_bits of 1, so all of them land on bit 0 and the answer rests
  // on that one bit alone.
  EXPECT_TRUE(filter->may_contain(key_bytes("x"), kBloomHasher));
}

// The probe positions are (h1 + i*h2 mod 2^64) mod num_bits. Checked against
// that definition, with one division per probe, for filter sizes that are
// and are not powers of two; 64-bit wrap-arounds happen for most keys.
TEST(BloomFilter, BitsAndAnswersFollowTheProbeDefinitionAtEverySize) {
  // Rebuilds a filter's bits straight from the definition, using the sizes of like. The unsigned
  // sum h1 + i*h2 wraps modulo 2^64 before the modulo num_bits is taken.
  auto reference_bits = [](const std::vector<std::vector<std::uint8_t>>& keys,
                           const BloomFilter& like) {
    std::vector<std::uint8_t> bits(like.bits().size(), 0);
    for (const auto& key : keys) {
      const std::uint64_t h1 = kBloomHasher.hash64(key);
      std::uint8_t le[8];
      for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(h1 >> (8 * i));
      const std::uint64_t h2 = kBloomHasher.hash64(le);
      for (std::uint64_t i = 0; i < like.num_hashes(); ++i) {
        const std::uint64_t bit = (h1 + i * h2) % like.num_bits();
        // Bit b lives in byte b / 8 at position b % 8, least significant first: bit 13 sets 0x20
        // in byte 1.
        bits[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
      }
    }
    return bits;
  };
  // The counts cross the 64-bit minimum and give bit counts that are powers of two (1024 keys at 4
  // make 4096) and that are not (100 keys at 13 make 1300).
  for (int count : {1, 7, 13, 100, 333, 1024}) {
    for (std::uint64_t bits_per_key : {4, 10, 13, 20}) {
      const auto keys = numbered_keys(count, "p" + std::to_string(bits_per_key) + "/");
      const BloomFilter filter = BloomFilter::new_for_keys(keys, bits_per_key, kBloomHasher);
      ASSERT_EQ(filter.bits(), reference_bits(keys, filter))
          << count << " keys at " << bits_per_key << " bits per key";
      // A decoded copy checks that a round trip still probes the same positions.
      const auto reference = BloomFilter::decode(filter.encode()).value();
      for (const auto& other : numbered_keys(300, "q/")) {
        const std::vector<std::vector<std::uint8_t>> one = {other};
        // The one-key reference holds exactly the probe bits of other, so the answer should be
        // true only when the filter has every one of them set.
        const auto want_bits = reference_bits(one, filter);
        bool all_set = true;
        for (std::size_t i = 0; i < want_bits.size(); ++i) {
          if ((filter.bits()[i] & want_bits[i]) != want_bits[i]) all_set = false;
        }
        ASSERT_EQ(reference.may_contain(other, kBloomHasher), all_set);
        // probe_for turns a precomputed 64-bit key hash into its probes, so this hash-based query
        // path must agree with the key-based one.
        ASSERT_EQ(filter.may_contain(BloomFilter::probe_for(kBloomHasher.hash64(other), kBloomHasher)),
                  all_set);
      }
    }
  }
}

}  // namespace
}  // namespace nimbrook::storage
