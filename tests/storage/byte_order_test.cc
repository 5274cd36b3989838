#include "storage/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace nimbrook::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The order the keys must keep: memcmp over the common length, then the
// shorter first.
bool memcmp_less(const Bytes& a, const Bytes& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

Bytes byte_string(const std::string& s) { return {s.begin(), s.end()}; }

void expect_like_memcmp(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(BytesLess::less(a, b), memcmp_less(a, b));
  EXPECT_EQ(BytesLess::less(b, a), memcmp_less(b, a));
  EXPECT_EQ(bytes_equal(a, b), a == b);
}

TEST(ByteOrder, OrderAndEqualityAreThoseOfMemcmp) {
  // Differences before, at and after each eight-byte word boundary, bytes
  // above 0x7f (unsigned), proper prefixes and empty strings.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"", "a"}, {"a", "a"}, {"a", "b"}, {"abcdefg", "abcdefgh"},
      {"abcdefgh", "abcdefgh"}, {"abcdefgh", "abcdefgi"}, {"abcdefghi", "abcdefgh"},
      {"bbcdefgh", "abcdefgz"}, {"abcdefgh\x01", "abcdefgh\xff"},
      {"table/docs/k000123", "table/docs/k000124"}, {"table/docs/k1", "table/docs/k000124"},
      {std::string("\x80\0\0\0\0\0\0\0", 8), std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8)},
      {std::string("k\0\0\0\0\0\0\0\x01", 9), std::string("k\0\0\0\0\0\0\0\x02", 9)},
      {std::string(16, '\xff'), std::string(15, '\xff')},
      {"0123456789abcdef0123", "0123456789abcdef0124"}};
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(a + " | " + b);
    expect_like_memcmp(byte_string(a), byte_string(b));
  }

  // Random pairs over a small alphabet with shared prefixes, so that most
  // pairs agree for many bytes and differ at every position.
  std::mt19937 rng(7);
  const std::uint8_t alphabet[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
  auto random_bytes = [&](std::size_t n) {
    Bytes out(n);
    for (auto& byte : out) byte = alphabet[rng() % std::size(alphabet)];
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    Bytes a = random_bytes(rng() % 24);
    Bytes b = a;
    b.resize(rng() % 24);
    if (b.size() > a.size()) {
      const Bytes tail = random_bytes(b.size() - a.size());
      std::copy(tail.begin(), tail.end(), b.begin() + static_cast<std::ptrdiff_t>(a.size()));
    }
    if (!b.empty() && rng() % 2 == 0) b[rng() % b.size()] = alphabet[rng() % std::size(alphabet)];
    expect_like_memcmp(a, b);
  }
}

}  // namespace
}  // namespace nimbrook::storage
