// The two record encodings every storage component exchanges.
//
// FactValue, the value stored under an internal key everywhere:
//   valid_from (u64 BE) | valid_to (u64 BE) | varint L | L value bytes
// Bytes after the value are never written and are ignored when read.
//
// FactWrite payload, the bytes one log record carries:
//   varint n | internal key | varint m | FactValue bytes | flags |
//   [varint opt_a if flags bit 0] [varint opt_b if flags bit 1]
// The writer always writes the flags byte; the reader also accepts a payload
// that ends after the value, ignores unknown flag bits and trailing bytes.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace nimbrook::ledger {

// A decoded FactValue whose value bytes borrow from the decoded buffer.
struct FactValueView {
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
  std::span<const std::uint8_t> value;

  // Whether the version is valid at application time `t`: the interval is half-open.
  bool valid_at(std::uint64_t t) const { return valid_from <= t && t < valid_to; }
};

struct FactValue {
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
  std::vector<std::uint8_t> value;

  bool valid_at(std::uint64_t t) const { return valid_from <= t && t < valid_to; }
  bool operator==(const FactValue&) const = default;

  static std::vector<std::uint8_t> encode(std::uint64_t valid_from, std::uint64_t valid_to,
                                          std::span<const std::uint8_t> value);
  // The byte length of the encoding of a value of `value_size` bytes.
  static std::size_t encoded_size(std::size_t value_size);
  // The encoding written at `out`, which has room for encoded_size bytes.
  static void write(std::uint8_t* out, std::uint64_t valid_from, std::uint64_t valid_to,
                    std::span<const std::uint8_t> value);
  // The encoding's bytes before the value (bounds and length) written at
  // `out`, which has room for them; returns their count.
  static std::size_t write_header(std::uint8_t* out, std::uint64_t valid_from,
                                  std::uint64_t valid_to, std::size_t value_size);
  // Fails with SstableFormat "fact value too short" below 16 bytes, or
  // InvalidVarint when the length is malformed or runs past the end.
  [[nodiscard]] static Result<FactValue> decode(std::span<const std::uint8_t> stored);
  // As `decode`, without copying the value bytes.
  [[nodiscard]] static Result<FactValueView> decode_view(std::span<const std::uint8_t> stored);
};

inline constexpr std::uint8_t kFactWriteHasOptA = 0x01;
inline constexpr std::uint8_t kFactWriteHasOptB = 0x02;

struct FactWrite {
  std::optional<std::uint64_t> opt_a;  // never set by any writer
  std::optional<std::uint64_t> opt_b;  // carried into the log, dropped at replay
  std::vector<std::uint8_t> internal_key;
  std::vector<std::uint8_t> value;  // an encoded FactValue

  bool operator==(const FactWrite&) const = default;

  std::vector<std::uint8_t> encode_payload() const;
  // Fails with InvalidVarint when either length field or a flagged option
  // cannot be read.
  [[nodiscard]] static Result<FactWrite> decode_payload(std::span<const std::uint8_t> payload);
};

// Appends the FactWrite payload of these fields to `out` without building a
// FactWrite first (the write paths hold the key and value separately).
void append_fact_write_payload(std::vector<std::uint8_t>& out,
                               std::span<const std::uint8_t> internal_key,
                               std::span<const std::uint8_t> value,
                               std::optional<std::uint64_t> opt_a,
                               std::optional<std::uint64_t> opt_b);

// The same payload for the write of `value` under `user_key` at `commit_ts`,
// valid in [valid_from, valid_to): its internal key and FactValue are
// encoded straight into `out`.
void append_fact_write_payload(std::vector<std::uint8_t>& out,
                               std::span<const std::uint8_t> user_key, std::uint64_t commit_ts,
                               std::uint64_t valid_from, std::uint64_t valid_to,
                               std::span<const std::uint8_t> value,
                               std::optional<std::uint64_t> opt_a,
                               std::optional<std::uint64_t> opt_b);

// Exact byte count `append_fact_write_payload` appends.
std::size_t fact_write_payload_size(std::size_t internal_key_size, std::size_t value_size,
                                    std::optional<std::uint64_t> opt_a,
                                    std::optional<std::uint64_t> opt_b);

}  // namespace nimbrook::ledger
