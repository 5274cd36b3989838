/*
 * Tests the internal key layout: the user key, a 0x00 separator, the commit timestamp as eight
 * big-endian bytes and one kind byte. Decoding treats the last ten bytes as that suffix, and the
 * prefix bounds of a user key enclose all of its versions, ordered by timestamp.
 */
#include "ledger/internal_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace nimbrook::ledger {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes as_bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(InternalKey, EncodesUserKeySeparatorBigEndianTimestampAndKind) {
  const Bytes user = {0x75, 0x73, 0x65, 0x72, 0x3a, 0x31};
  const Bytes key = encode_internal_key(user, 5);
  // The user bytes are followed by separator 0x00, timestamp 5 as eight big-endian bytes ending
  // 0x05, and kind 0x00, which is kKindPut.
  EXPECT_EQ(key, (Bytes{0x75, 0x73, 0x65, 0x72, 0x3a, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x05, 0x00}));
  auto decoded = decode_internal_key(key).value();
  EXPECT_EQ(as_bytes(decoded.user_key), user);
  EXPECT_EQ(decoded.commit_ts, 5u);
  EXPECT_EQ(decoded.kind, kKindPut);
}

TEST(InternalKey, DecodingChecksLengthAndSeparator) {
  struct Row {
    Bytes key;
    const char* error;  // nullptr: decodes
  };
  // Fewer than ten bytes cannot hold the suffix; with ten or more, a non-zero byte in the
  // separator position, ten bytes from the end, is malformed.
  const Row rows[] = {
      {Bytes(9, 0x00), "internal key too short"},
      {{}, "internal key too short"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "internal key suffix malformed"},
      {{0x61, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "internal key suffix malformed"},
      {{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x07}, nullptr},
  };
  for (const Row& row : rows) {
    auto got = decode_internal_key(row.key);
    if (row.error == nullptr) {
      ASSERT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(row.key);
    EXPECT_EQ(got.error(), NimbrookError::sstable_format(row.error));
  }
}

TEST(InternalKey, SeparatorPlusNineBytesIsTheEmptyUserKeyWithAnyKind) {
  const Bytes key = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x07};
  auto decoded = decode_internal_key(key).value();
  EXPECT_TRUE(decoded.user_key.empty());
  EXPECT_EQ(decoded.commit_ts, 0xffffffffffffffffULL);
  // The kind byte is returned as stored, without being checked against the known kinds.
  EXPECT_EQ(decoded.kind, 0x07);
}

TEST(InternalKey, VersionsOfOneKeySortByTimestampInsideItsBounds) {
  const Bytes user = {0x61, 0x62};
  // The lower bound is the user key plus 0x00 and the upper bound the key plus 0x01, so each
  // encoded version of this key lies in [lower, upper).
  auto bounds = user_prefix_bounds(user);
  EXPECT_EQ(bounds.lower, (Bytes{0x61, 0x62, 0x00}));
  EXPECT_EQ(bounds.upper, (Bytes{0x61, 0x62, 0x01}));
  // 255 and 256 differ in a high byte: big-endian keeps them in numeric order.
  std::vector<Bytes> keys = {encode_internal_key(user, 256), encode_internal_key(user, 1),
                             encode_internal_key(user, 255)};
  std::sort(keys.begin(), keys.end());
  for (std::uint64_t i = 0; const std::uint64_t ts : {1, 255, 256}) {
    EXPECT_EQ(decode_internal_key(keys[i++]).value().commit_ts, ts);
  }
  for (const Bytes& key : keys) {
    EXPECT_LE(bounds.lower, key);
    EXPECT_LT(key, bounds.upper);
  }
  // An empty user key at timestamp 0 leaves only the suffix, 1 + 8 + 1 = 10 bytes.
  EXPECT_EQ(encode_internal_key({}, 0).size(), kInternalKeySuffixBytes);
}

}  // namespace
}  // namespace nimbrook::ledger
