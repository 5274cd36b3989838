// The order and equality of byte strings that keys are kept and merged by.
// Keys are short and mostly share long prefixes, so both read eight bytes
// at a time (big-endian for the order) and the rest one by one, which is
// quicker than calls to memcmp.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace nimbrook::storage {

namespace byte_order_detail {

inline std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t big_endian(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}

}  // namespace byte_order_detail

// Unsigned byte-wise order (a proper prefix first) that also compares spans,
// so lookups need not copy their probe key.
struct BytesLess {
  using is_transparent = void;
  static bool less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    using namespace byte_order_detail;
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t x = load_word(a.data() + i);
      const std::uint64_t y = load_word(b.data() + i);
      if (x != y) return big_endian(x) < big_endian(y);
    }
    for (; i < n; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  }
  bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    return less(a, b);
  }
};

// Whether `a` and `b` hold the same bytes.
inline bool bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  using namespace byte_order_detail;
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (load_word(a.data() + i) != load_word(b.data() + i)) return false;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace nimbrook::storage
