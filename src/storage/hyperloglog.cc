/*
 * Hashes each added value with 64-bit FNV-1a. The hash's low byte picks a register, and the
 * trailing zeros of the remaining bits set the rank. The count is estimated from the registers'
 * harmonic mean.
 */
#include "storage/hyperloglog.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace nimbrook::storage {
namespace {

constexpr std::uint64_t kFnv1aOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnv1aPrime = 0x100000001b3ULL;
// 0.7213 / (1 + 1.079 / 256) × 256²
constexpr double kAlphaMSquared = 47072.71267120224;
// Hashes below 256 have no bits above the register index; they get the rank
// of 56 zero bits.
constexpr std::uint8_t kEmptyRank = 56;

}  // namespace

void HyperLogLog::add(std::span<const std::uint8_t> value) {
  std::uint64_t h = kFnv1aOffset;
  for (std::uint8_t c : value) {
    h ^= c;
    h *= kFnv1aPrime;
  }
  const std::size_t index = h & 0xff;
  const std::uint64_t rest = h >> 8;
  // A remainder ending in binary 100 has two trailing zeros, so its rank is 3.
  const auto rank =
      rest == 0 ? kEmptyRank : static_cast<std::uint8_t>(1 + std::countr_zero(rest));
  registers_[index] = std::max(registers_[index], rank);
}

std::uint64_t HyperLogLog::count() const {
  double sum = 0.0;
  std::size_t zeros = 0;
  for (std::uint8_t r : registers_) {
    sum += std::ldexp(1.0, -static_cast<int>(r));
    if (r == 0) ++zeros;
  }
  double estimate = kAlphaMSquared / sum;
  // An empty sketch sums to 256 and estimates about 184. All 256 of its registers are zero, so
  // linear counting gives 256 × ln(1) = 0.
  if (estimate <= 2.5 * kRegisters && zeros > 0) {
    estimate = kRegisters * std::log(static_cast<double>(kRegisters) / static_cast<double>(zeros));
  }
  return static_cast<std::uint64_t>(estimate);
}

}  // namespace nimbrook::storage
