// The key hasher: routes keys to shards (hash64 mod shard_count), feeds the
// bloom filters of table files and builds AI cluster identifiers. Its values
// are part of the storage format: changing them moves keys between shards
// and invalidates every stored bloom filter.
//
// `FnvMixHasher` is the one implementation: 64-bit FNV-1a with the high half
// folded into the low half after each byte. It is stateless; one instance is
// shared by every thread without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace nimbrook {

class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual std::uint64_t hash64(std::span<const std::uint8_t> bytes) const = 0;
  // A short fixed identifier of the hash scheme; nothing in the system reads it.
  virtual std::string_view name() const = 0;
};

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// The FnvMixHasher function itself, for callers that hash in a hot loop.
inline std::uint64_t fnv_mix_hash64(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = kFnvOffsetBasis;
  for (std::uint8_t c : bytes) {
    h ^= c;
    h *= kFnvPrime;
    h ^= h >> 32;
  }
  return h;
}

class FnvMixHasher final : public Hasher {
 public:
  std::uint64_t hash64(std::span<const std::uint8_t> bytes) const override {
    return fnv_mix_hash64(bytes);
  }
  std::string_view name() const override;
};

// A new shared FnvMixHasher; the database builds one at open and hands
// copies of the handle to every user.
std::shared_ptr<const Hasher> build_hasher();

}  // namespace nimbrook
