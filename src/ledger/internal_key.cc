/*
 * Encodes, decodes and bounds the internal keys laid out in the header. encode_internal_key sizes
 * a vector and delegates to write_internal_key, which callers can also use to write into a larger
 * buffer in place.
 */
#include "ledger/internal_key.h"

#include <cstring>

namespace nimbrook::ledger {

std::vector<std::uint8_t> encode_internal_key(std::span<const std::uint8_t> user_key,
                                              std::uint64_t commit_ts, std::uint8_t kind) {
  std::vector<std::uint8_t> key(user_key.size() + kInternalKeySuffixBytes);
  write_internal_key(key.data(), user_key, commit_ts, kind);
  return key;
}

void write_internal_key(std::uint8_t* out, std::span<const std::uint8_t> user_key,
                        std::uint64_t commit_ts, std::uint8_t kind) {
  // The copy is skipped for an empty user key, whose data pointer may be null.
  if (!user_key.empty()) std::memcpy(out, user_key.data(), user_key.size());
  out += user_key.size();
  *out++ = 0x00;
  // Big-endian order lets plain byte comparison sort the versions of a key by timestamp.
  const std::uint64_t be = to_big_endian(commit_ts);
  std::memcpy(out, &be, sizeof be);
  out[sizeof be] = kind;
}

Result<DecodedInternalKey> decode_internal_key(std::span<const std::uint8_t> key) {
  const std::size_t n = key.size();
  if (n < kInternalKeySuffixBytes) {
    return fail(NimbrookError::sstable_format("internal key too short"));
  }
  // The separator sits 10 bytes from the end. The timestamp starts 9 bytes from the end, and the
  // kind is the last byte.
  if (key[n - kInternalKeySuffixBytes] != 0x00) {
    return fail(NimbrookError::sstable_format("internal key suffix malformed"));
  }
  return DecodedInternalKey{
      .user_key = key.first(n - kInternalKeySuffixBytes),
      .commit_ts = get_u64_be(key.data() + n - 9),
      .kind = key[n - 1],
  };
}

InternalKeyBounds user_prefix_bounds(std::span<const std::uint8_t> user_key) {
  InternalKeyBounds bounds;
  bounds.lower.reserve(user_key.size() + 1);
  bounds.lower.assign(user_key.begin(), user_key.end());
  bounds.upper = bounds.lower;
  bounds.lower.push_back(0x00);
  // Every internal key of this user key has 0x00 right after it, so ‖ 0x01 lies above all of them.
  bounds.upper.push_back(0x01);
  return bounds;
}

}  // namespace nimbrook::ledger
