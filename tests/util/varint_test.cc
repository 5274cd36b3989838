/*
 * Tests unsigned varints that store 7 bits per byte, lowest group first, with the high bit marking
 * that another byte follows. put, encoded_size and read must agree on the shortest form and
 * round-trip. read also accepts padded forms and rejects truncated or overflowing ones with
 * InvalidVarint. decode_bytes reads a varint length followed by that many bytes, advancing the
 * position.
 */
#include "util/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace nimbrook::util::varint {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Worked case: 300 = 2 * 128 + 44. The low group 44 is 0x2c and gains the high bit to become 0xac,
// then 2 follows. The maximum needs 64 bits = 9 * 7 + 1, hence ten bytes ending in 0x01.
TEST(Varint, WritersEmitTheShortestForm) {
  struct Row {
    std::uint64_t value;
    Bytes encoded;
  };
  const Row rows[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Row& row : rows) {
    Bytes out;
    put(out, row.value);
    EXPECT_EQ(out, row.encoded) << row.value;
    EXPECT_EQ(encoded_size(row.value), row.encoded.size()) << row.value;
    std::size_t position = 0;
    EXPECT_EQ(read(out, position).value(), row.value);
    EXPECT_EQ(position, out.size());
  }
}

TEST(Varint, ReaderAcceptsNonShortestFormsAndRejectsMalformedOnes) {
  struct Row {
    Bytes input;
    std::optional<std::uint64_t> value;  // nullopt: InvalidVarint
  };
  // The tenth byte's continuation bit makes the 0x81 row fail, as does an eleventh byte. Lone
  // continuation bytes and empty input are truncated. On failure the position must not pass the
  // end of the input.
  const Row rows[] = {
      {{0x80, 0x00}, 0},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       std::numeric_limits<std::uint64_t>::max()},
      // A 10th byte contributes only its lowest bit.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 1ULL << 63},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81}, std::nullopt},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x01}, std::nullopt},
      {{0x80}, std::nullopt},
      {{0xac}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    std::size_t position = 0;
    auto got = read(row.input, position);
    if (row.value) {
      ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(row.input);
      EXPECT_EQ(*got, *row.value);
    } else {
      ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(row.input);
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidVarint);
      EXPECT_LE(position, row.input.size());
    }
  }
}

TEST(Varint, DecodeBytesReturnsTheLengthPrefixedBytesAndAdvances) {
  // Three entries: length 2 with "hi", length 0, and length 1 with "x". After the first, position
  // is 3 (1 length byte + 2 payload bytes). The empty entry still advances past its length byte.
  const Bytes data = {0x02, 'h', 'i', 0x00, 0x01, 'x'};
  std::size_t position = 0;
  EXPECT_EQ(decode_bytes(data, position).value(), (Bytes{'h', 'i'}));
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(decode_bytes(data, position).value(), Bytes{});
  EXPECT_EQ(decode_bytes(data, position).value(), Bytes{'x'});
  EXPECT_EQ(position, data.size());
}

TEST(Varint, DecodeBytesFailsAtTheEndOrWhenTheLengthRunsPastIt) {
  struct Row {
    Bytes data;
    std::size_t position;
  };
  // Reading at or past the end, a length beyond the remaining bytes, the maximum length 2^64 - 1
  // and a malformed length all fail with the same InvalidVarint kind.
  const Row rows[] = {
      {{0x01, 'a'}, 2},  // at the end
      {{0x01, 'a'}, 7},  // past the end
      {{0x05, 'a'}, 0},  // length past the end
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'a'}, 0},  // huge length
      {{0x80}, 0},       // malformed length
  };
  for (const Row& row : rows) {
    std::size_t position = row.position;
    auto got = decode_bytes(row.data, position);
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(row.data);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidVarint);
  }
}

}  // namespace
}  // namespace nimbrook::util::varint
