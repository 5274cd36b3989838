#include "util/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace nimbrook::util {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The CRC one bit at a time, straight from the definition (reflected
// polynomial 0xedb88320, initial value and final XOR all ones).
std::uint32_t bitwise_crc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xffffffffu;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(Crc32, KnownValuesOfTheIeeePolynomial) {
  struct Case {
    std::string_view text;
    std::uint32_t crc;
  };
  for (const Case& c : {Case{"", 0x00000000u}, Case{"a", 0xe8b7be43u},
                        Case{"123456789", 0xcbf43926u},
                        Case{"The quick brown fox jumps over the lazy dog", 0x414fa339u}}) {
    EXPECT_EQ(crc32(bytes_of(c.text)), c.crc) << c.text;
  }
}

// Lengths around the widths the vectorised code folds at, and unaligned starts.
TEST(Crc32, AgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> buffer(5000);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
  for (std::size_t start : {0, 1, 3, 7}) {
    for (std::size_t len : {1, 15, 16, 17, 31, 63, 64, 65, 127, 128, 129, 255, 256, 1000, 4096}) {
      const auto piece = std::span(buffer).subspan(start, len);
      ASSERT_EQ(crc32(piece), bitwise_crc32(piece)) << "start " << start << " length " << len;
    }
  }
}

}  // namespace
}  // namespace nimbrook::util
