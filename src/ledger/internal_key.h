// The internal key: the sort key of every version of every fact.
//
//   user key (n bytes, any value) | 0x00 | commit_ts (u64 big-endian) | kind
//
// Internal keys compare as plain byte strings, so the versions of one user key
// are adjacent, oldest commit timestamp first, and all lie in
// [user ‖ 0x00, user ‖ 0x01). That range is not exclusive to one user key when
// user keys contain 0x00, so readers always compare the decoded user key.
// Pure functions, thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "error.h"

namespace nimbrook::ledger {

// Bytes an internal key adds after its user key.
inline constexpr std::size_t kInternalKeySuffixBytes = 10;
// The only kind any writer produces.
inline constexpr std::uint8_t kKindPut = 0;

std::vector<std::uint8_t> encode_internal_key(std::span<const std::uint8_t> user_key,
                                              std::uint64_t commit_ts,
                                              std::uint8_t kind = kKindPut);
// The same written at `out`, which has room for user_key.size() +
// kInternalKeySuffixBytes bytes.
void write_internal_key(std::uint8_t* out, std::span<const std::uint8_t> user_key,
                        std::uint64_t commit_ts, std::uint8_t kind = kKindPut);

struct DecodedInternalKey {
  std::span<const std::uint8_t> user_key;  // borrows from the decoded bytes
  std::uint64_t commit_ts = 0;
  std::uint8_t kind = 0;  // returned as stored, unchecked
};

// Splits an internal key. Fails with SstableFormat "internal key too short"
// below 10 bytes and "internal key suffix malformed" when the separator byte
// is not 0x00.
[[nodiscard]] Result<DecodedInternalKey> decode_internal_key(std::span<const std::uint8_t> key);

struct InternalKeyBounds {
  std::vector<std::uint8_t> lower;  // user key ‖ 0x00, inclusive
  std::vector<std::uint8_t> upper;  // user key ‖ 0x01, exclusive
};

// The half-open range holding every internal key of `user_key`.
InternalKeyBounds user_prefix_bounds(std::span<const std::uint8_t> user_key);

// Big-endian fixed-width helpers shared by the record codecs (inline: every
// read of a stored version decodes two or three of them).
inline std::uint64_t to_big_endian(std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(value);
  return value;
}
inline std::uint64_t get_u64_be(const std::uint8_t* p) {
  std::uint64_t be;
  std::memcpy(&be, p, sizeof be);
  return to_big_endian(be);
}

}  // namespace nimbrook::ledger
