// The bloom filter of a table file: answers "certainly absent" or "maybe
// present" for a user key. Bit b is bit (b mod 8) of byte (b div 8). Key i's
// probes are (h1 + i*h2) mod num_bits with h1 = hash64(key) and h2 = hash64 of
// h1's eight little-endian bytes, so the stored bits depend on the hasher.
//
// Encoded form (the table file's bloom block), little-endian:
//   num_bits u32 | num_hashes u8 | byte count c u32 | c bytes of bits
//
// Immutable once built or decoded; any number of threads may test it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "hasher.h"

namespace nimbrook::storage {

// The start of a key's probe sequence: h1 = hash64(key) and h2 = hash64 of
// h1's eight little-endian bytes. A point read computes it once and tests it
// against every table file's filter.
struct BloomProbe {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
};

class BloomFilter {
 public:
  // Bytes of the encoded form before the bits.
  static constexpr std::size_t kHeaderBytes = 9;
  // Fewest bits a built filter has, whatever the key count.
  static constexpr std::uint64_t kMinBits = 64;
  static constexpr std::uint8_t kMaxHashes = 12;

  // A filter sized for `keys` (repeats count toward the size) at
  // `bits_per_key`, with every key's bits set. Never fails.
  static BloomFilter new_for_keys(std::span<const std::vector<std::uint8_t>> keys,
                                  std::uint64_t bits_per_key, const Hasher& hasher);
  // The same filter built from the keys' `hash64` values instead of the keys,
  // so that a writer need not keep every key in memory.
  static BloomFilter new_for_key_hashes(std::span<const std::uint64_t> key_hashes,
                                        std::uint64_t bits_per_key, const Hasher& hasher);

  // The number of probes per key for `bits_per_key`: 0.69 * bits_per_key
  // rounded half away from zero, clamped to 1..12.
  static std::uint8_t hashes_for(std::uint64_t bits_per_key);

  // The probe of a key whose hash64 is `key_hash`.
  static BloomProbe probe_for(std::uint64_t key_hash, const Hasher& hasher);

  // False: the key was certainly not among the keys. True: it may have been.
  bool may_contain(std::span<const std::uint8_t> key, const Hasher& hasher) const;
  bool may_contain(const BloomProbe& probe) const;
  // Starts loading the filter's bytes that a test of `probe` reads first, so
  // that a reader testing many filters waits for their memory only once.
  void prefetch(const BloomProbe& probe) const;

  std::vector<std::uint8_t> encode() const;
  void encode_to(std::vector<std::uint8_t>& out) const;

  // Decodes an encoded filter, ignoring bytes after the bits. None when the
  // input is shorter than its header or its byte count says, and when
  // num_bits is 0 or exceeds 8 times the byte count (a damaged block that
  // would otherwise make a probe divide by zero or read past the bits).
  static std::optional<BloomFilter> decode(std::span<const std::uint8_t> encoded);

  const std::vector<std::uint8_t>& bits() const { return bits_; }
  std::uint32_t num_bits() const { return num_bits_; }
  std::uint8_t num_hashes() const { return num_hashes_; }

  bool operator==(const BloomFilter&) const = default;

 private:
  BloomFilter(std::vector<std::uint8_t> bits, std::uint32_t num_bits, std::uint8_t num_hashes);
  static BloomFilter sized_for(std::size_t key_count, std::uint64_t bits_per_key);
  void add_hash(std::uint64_t h1, const Hasher& hasher);

  std::vector<std::uint8_t> bits_;
  std::uint32_t num_bits_ = 0;
  std::uint8_t num_hashes_ = 0;
  // 2^64 mod num_bits: what a wrap-around of the 64-bit probe value takes
  // away from its remainder (derived from num_bits, so == ignores nothing).
  std::uint64_t wrap_rest_ = 0;
};

}  // namespace nimbrook::storage
