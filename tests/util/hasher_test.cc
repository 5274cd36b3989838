/*
 * Pins FnvMixHasher output to fixed 64-bit values, so hashes that are already stored stay valid,
 * and checks that bytes enter the hash as unsigned values.
 */
#include "hasher.h"

#include <gtest/gtest.h>

#include <string_view>

namespace nimbrook {
namespace {

std::uint64_t hash_text(const Hasher& hasher, std::string_view text) {
  // Views the characters of the text as bytes for hash64.
  return hasher.hash64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(FnvMixHasher, HashesMatchTheStoredFormat) {
  auto hasher = build_hasher();
  ASSERT_NE(hasher, nullptr);
  EXPECT_EQ(hash_text(*hasher, ""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(hash_text(*hasher, "abc"), 0x3be5b87edc91fa43ULL);
  EXPECT_FALSE(hasher->name().empty());
}

TEST(FnvMixHasher, BytesAreTakenUnsigned) {
  // 0xff as a signed char would sign-extend into the XOR; the result differs.
  const std::uint8_t high[] = {0xff};
  // Recomputes by hand the hash of one byte: XOR into the basis, multiply by the prime, then fold
  // the high 32 bits into the low.
  std::uint64_t expected = kFnvOffsetBasis;
  expected ^= 0xff;
  expected *= kFnvPrime;
  expected ^= expected >> 32;
  EXPECT_EQ(FnvMixHasher().hash64(high), expected);
}

}  // namespace
}  // namespace nimbrook
