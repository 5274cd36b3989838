/*
 * Tests the stored forms of facts. A FactValue holds its validity bounds as two big-endian 64-bit
 * words, followed by a varint length and the value bytes. A FactWrite payload holds a
 * length-prefixed internal key and a length-prefixed encoded value, then optionally a flags byte
 * announcing the option varints that follow. The decoders reject bytes they cannot finish reading
 * and ignore anything after what they need.
 */
#include "ledger/record.h"

#include <gtest/gtest.h>

#include <vector>

#include "ledger/internal_key.h"

namespace nimbrook::ledger {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sixteen bytes encoding valid_from 10 and valid_to 20, whose low bytes sit at offsets 7 and 15,
// with `tail` appended where the length prefix goes.
Bytes bounds_then(std::initializer_list<std::uint8_t> tail) {
  Bytes out(16, 0x00);
  out[7] = 10;
  out[15] = 20;
  out.insert(out.end(), tail);
  return out;
}

TEST(FactValue, EncodesBoundsBigEndianThenLengthPrefixedValue) {
  const Bytes value = {0x68, 0x69};
  const Bytes stored = FactValue::encode(10, 20, value);
  // Bytes 0-7 hold 10 and bytes 8-15 hold 20, followed by length 0x02 and the two value bytes: 19
  // bytes in all.
  EXPECT_EQ(stored, (Bytes{0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0x14, 0x02, 0x68, 0x69}));
  EXPECT_EQ(FactValue::decode(stored).value(), (FactValue{10, 20, value}));
}

TEST(FactValue, DecodingRejectsShortOrOverrunningValues) {
  struct Row {
    Bytes stored;
    std::optional<NimbrookError> error;  // nullopt: decodes to the value below
    Bytes value;
  };
  const Row rows[] = {
      {Bytes(15, 0x00), NimbrookError::sstable_format("fact value too short"), {}},
      {{}, NimbrookError::sstable_format("fact value too short"), {}},
      {Bytes(16, 0x00), NimbrookError::invalid_varint(), {}},  // no length byte at all
      {bounds_then({0x05, 0x61}), NimbrookError::invalid_varint(), {}},
      {bounds_then({0x00}), std::nullopt, {}},
      {bounds_then({0x01, 0x61, 0x99, 0x98}), std::nullopt, {0x61}},  // trailing bytes ignored
  };
  for (const Row& row : rows) {
    auto got = FactValue::decode(row.stored);
    if (row.error) {
      ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(row.stored);
      EXPECT_EQ(got.error(), *row.error);
    } else {
      ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(row.stored);
      EXPECT_EQ(got->value, row.value);
      EXPECT_EQ(got->valid_from, 10u);
      EXPECT_EQ(got->valid_to, 20u);
    }
  }
}

TEST(FactValue, ValidityIntervalIsHalfOpen) {
  const FactValue v{10, 20, {}};
  // valid_from is included and valid_to excluded: 10 through 19 are valid, 9 and 20 are not.
  EXPECT_FALSE(v.valid_at(9));
  EXPECT_TRUE(v.valid_at(10));
  EXPECT_TRUE(v.valid_at(19));
  EXPECT_FALSE(v.valid_at(20));
}

FactWrite sample_write(std::optional<std::uint64_t> opt_a, std::optional<std::uint64_t> opt_b) {
  const Bytes user = {0x6b};
  // One user byte gives an 11-byte internal key, and the value encodes bounds 0 to 10 around one
  // byte: 16 + 1 + 1 = 18 bytes.
  return FactWrite{opt_a, opt_b, encode_internal_key(user, 1), FactValue::encode(0, 10, Bytes{0x76})};
}

TEST(FactWrite, PayloadRoundTripsWithEveryOptionCombination) {
  // 300 is above 127 and takes a multi-byte varint, so the size function must count option widths
  // rather than assume one byte each.
  for (auto opt_a : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{300}}) {
    for (auto opt_b : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}}) {
      const FactWrite write = sample_write(opt_a, opt_b);
      const Bytes payload = write.encode_payload();
      EXPECT_EQ(payload.size(), fact_write_payload_size(write.internal_key.size(),
                                                        write.value.size(), opt_a, opt_b));
      EXPECT_EQ(FactWrite::decode_payload(payload).value(), write);
    }
  }
}

TEST(FactWrite, PayloadLayoutAndLenientReading) {
  const FactWrite with_b = sample_write(std::nullopt, 1);
  Bytes payload = with_b.encode_payload();
  // 0b | key (11) | 12 | value (18) | flags 02 | opt_b 01
  ASSERT_EQ(payload.size(), 1u + 11 + 1 + 18 + 2);
  EXPECT_EQ(payload[0], 0x0b);
  EXPECT_EQ(payload[12], 0x12);
  // Flags 0x02 mark only opt_b, so a single varint follows them.
  EXPECT_EQ((Bytes{payload.end() - 2, payload.end()}), (Bytes{0x02, 0x01}));

  struct Row {
    Bytes payload;
    std::optional<FactWrite> expected;  // nullopt: InvalidVarint
  };
  Bytes without_options(payload.begin(), payload.end() - 2);
  Bytes flags_a_only = without_options;
  // Flags 0x01 announce opt_a, but nothing follows, so reading its varint fails.
  flags_a_only.push_back(0x01);
  Bytes unknown_flags = without_options;
  // 0xfc sets neither of the two low flag bits, so no option is read and the stray 0x42 is ignored
  // like any other trailing byte.
  unknown_flags.insert(unknown_flags.end(), {0xfc, 0x42});
  Bytes trailing = payload;
  trailing.insert(trailing.end(), {0xde, 0xad});
  Bytes flags_b_malformed = without_options;
  // 0x80 starts a varint that never ends.
  flags_b_malformed.insert(flags_b_malformed.end(), {0x02, 0x80});
  // A key length of 127 with one byte after it overruns the payload; an empty payload lacks even
  // the key length.
  Bytes key_overruns = {0x7f, 0x01};
  const Row rows[] = {
      {without_options, sample_write(std::nullopt, std::nullopt)},
      {flags_a_only, std::nullopt},
      {unknown_flags, sample_write(std::nullopt, std::nullopt)},
      {trailing, with_b},
      {flags_b_malformed, std::nullopt},
      {key_overruns, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    auto got = FactWrite::decode_payload(row.payload);
    if (row.expected) {
      ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(row.payload);
      EXPECT_EQ(*got, *row.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(row.payload);
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidVarint);
    }
  }
}

}  // namespace
}  // namespace nimbrook::ledger
