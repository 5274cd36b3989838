#include "util/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook::util {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// The reference vectors of SipHash-2-4 under the key 00 01 .. 0f with the
// messages 00 01 .. (n-1): they pin the round function, the key schedule and
// the length padding that SipHash-1-3 shares.
TEST(SipHash, TwoFourMatchesReferenceVectors) {
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Row {
    std::size_t len;
    std::uint64_t expected;
  };
  for (const Row& row : {Row{0, 0x726fdb47dd0e0e31ULL}, Row{8, 0x93f5f5799a932462ULL},
                         Row{15, 0xa129ca6149be45e5ULL}}) {
    EXPECT_EQ(siphash(2, 4, k0, k1, counting_bytes(row.len)), row.expected) << row.len;
  }
}

// SipHash-1-3 with zero keys, cross-checked against an independent
// implementation (CPython's bytes hash with hash randomisation disabled).
TEST(SipHash, OneThreeWithZeroKeysMatchesKnownValues) {
  struct Row {
    std::string text;
    std::uint64_t expected;
  };
  const std::vector<Row> rows = {
      {"", 0xd1fba762150c532cULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},   // 7 bytes: all in the last word
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},  // 8 bytes: a full word, empty tail
      {"/tmp/db/shard-0/l0-1.sst", 0x6ec7023e83d63388ULL},
  };
  for (const Row& row : rows) EXPECT_EQ(siphash13(row.text), row.expected) << row.text;
  EXPECT_EQ(siphash13(counting_bytes(63)), 0x385d3e39e5f37359ULL);
  EXPECT_EQ(siphash13(counting_bytes(64)), 0x75e05fd5bbc870c6ULL);
}

}  // namespace
}  // namespace nimbrook::util
