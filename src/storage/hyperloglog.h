// A HyperLogLog sketch of 256 one-byte registers: estimates how many distinct
// byte strings were added. It hashes with plain 64-bit FNV-1a (not the key
// hasher), so its estimates depend only on the set of values added, not on
// their order or repetitions. A plain value without locks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace nimbrook::storage {

class HyperLogLog {
 public:
  static constexpr std::size_t kRegisters = 256;

  // Register (lowest hash byte) = max(register, rank of the remaining bits).
  void add(std::span<const std::uint8_t> value);
  // The estimate, truncated toward zero; linear counting for small sets.
  std::uint64_t count() const;

  const std::array<std::uint8_t, kRegisters>& registers() const { return registers_; }

 private:
  std::array<std::uint8_t, kRegisters> registers_{};
};

}  // namespace nimbrook::storage
