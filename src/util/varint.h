// Unsigned LEB128 integers ("varints"): 7 bits per byte, least significant
// group first, high bit set on every byte but the last. Writers emit the
// shortest form; readers accept any form of at most 10 bytes. Every length
// inside a stored record is one of these. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace nimbrook::util::varint {

inline constexpr std::size_t kMaxBytes = 10;

// Number of bytes the shortest encoding of `value` takes (1..10).
constexpr std::size_t encoded_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Appends the shortest encoding of `value` to `out`.
void put(std::vector<std::uint8_t>& out, std::uint64_t value);
// Writes the shortest encoding of `value` at `out`, which has room for
// encoded_size(value) bytes; returns that size.
std::size_t put_to(std::uint8_t* out, std::uint64_t value);

// Appends the length of `bytes` as a varint, then the bytes themselves.
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

// Reads one varint at `position` and moves `position` past it. Fails with
// InvalidVarint when no byte is left at `position`, when the data ends inside
// the varint, or when it would need an 11th byte; `position` is then past the
// bytes examined and callers discard it.
[[nodiscard]] Result<std::uint64_t> read(std::span<const std::uint8_t> data,
                                         std::size_t& position);

// Reads a varint length L and returns a view of the L bytes after it, moving
// `position` past them. Fails with InvalidVarint as `read` does, and when
// fewer than L bytes follow. The view borrows from `data`.
[[nodiscard]] Result<std::span<const std::uint8_t>> read_bytes(std::span<const std::uint8_t> data,
                                                               std::size_t& position);

// As `read_bytes`, returning an owned copy of the bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_bytes(std::span<const std::uint8_t> data,
                                                             std::size_t& position);

}  // namespace nimbrook::util::varint
