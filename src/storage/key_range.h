// The internal keys of one user key K lie in [K ‖ 0x00, K ‖ 0x01) (so do
// those of longer keys that continue with 0x00; readers compare the decoded
// user key). `UserKeyRange` holds both bounds of that range, built on the
// stack for keys of ordinary length so that a point read allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace nimbrook::storage {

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
