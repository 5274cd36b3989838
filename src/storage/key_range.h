// The internal keys of one user key K lie in [K ‖ 0x00, K ‖ 0x01) (so do
// those of longer keys that continue with 0x00; readers compare the decoded
// user key). `UserKeyRange` holds both bounds of that range, built on the
// stack for keys of ordinary length so that a point read allocates nothing.
//
// Internal key order is therefore not user key order where keys hold 0x00:
// "k\0" at timestamp 5 sorts before "k" at 1, and "k" at 256 before "k\0"
// at 65536. The user keys of a file's first and last entries bound its
// internal keys, not its user keys.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace nimbrook::storage {

// Three-way byte comparison of `key` ‖ `byte` with `other`.
inline int compare_extended(std::span<const std::uint8_t> key, std::uint8_t byte,
                            std::span<const std::uint8_t> other) {
  const std::size_t n = std::min(key.size(), other.size());
  if (n != 0) {
    if (const int c = std::memcmp(key.data(), other.data(), n); c != 0) return c;
  }
  if (key.size() >= other.size()) return 1;  // `other` is a proper prefix of key ‖ byte
  const std::uint8_t next = other[key.size()];
  if (byte != next) return byte < next ? -1 : 1;
  return other.size() == key.size() + 1 ? 0 : -1;
}

// Whether a table file may hold a key beginning with `prefix`, judged by the
// user keys of its first and last entries (what LevelFileInfo records) and
// the exclusive upper bound of the prefix's keys (none: unbounded). The
// file's internal keys lie in [first ‖ 0x00, last ‖ 0x01) and those of the
// prefix's keys in [prefix, upper): the file is passed over only when the two
// ranges cannot meet. An empty bound is taken as unknown.
inline bool file_may_hold_prefix(std::span<const std::uint8_t> first,
                                 std::span<const std::uint8_t> last,
                                 std::span<const std::uint8_t> prefix,
                                 const std::optional<std::vector<std::uint8_t>>& upper) {
  if (!last.empty() && compare_extended(last, 0x01, prefix) <= 0) return false;
  if (upper && !first.empty() && compare_extended(first, 0x00, *upper) >= 0) return false;
  return true;
}

class UserKeyRange {
 public:
  explicit UserKeyRange(std::span<const std::uint8_t> user_key) : size_(user_key.size() + 1) {
    std::uint8_t* buffer = inline_.data();
    if (2 * size_ > inline_.size()) {
      heap_.resize(2 * size_);
      buffer = heap_.data();
    }
    if (!user_key.empty()) {
      std::memcpy(buffer, user_key.data(), user_key.size());
      std::memcpy(buffer + size_, user_key.data(), user_key.size());
    }
    buffer[size_ - 1] = 0x00;
    buffer[2 * size_ - 1] = 0x01;
    data_ = buffer;
  }
  UserKeyRange(const UserKeyRange&) = delete;
  UserKeyRange& operator=(const UserKeyRange&) = delete;

  // K ‖ 0x00, inclusive.
  std::span<const std::uint8_t> lower() const { return {data_, size_}; }
  // K ‖ 0x01, exclusive.
  std::span<const std::uint8_t> upper() const { return {data_ + size_, size_}; }

 private:
  std::size_t size_;
  std::array<std::uint8_t, 256> inline_;
  std::vector<std::uint8_t> heap_;
  const std::uint8_t* data_ = nullptr;
};

}  // namespace nimbrook::storage
