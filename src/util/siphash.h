// SipHash, the keyed 64-bit hash of Aumasson and Bernstein. The storage
// engine uses SipHash-1-3 with both keys zero to identify a table file by its
// path in block-cache keys; the general form exists so that the rounds and
// the padding can be checked against published reference vectors.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace nimbrook::util {

// SipHash-c-d of `data` under the 128-bit key (k0, k1), k0 being the key's
// first eight bytes read little-endian. Pure function, safe from any thread.
std::uint64_t siphash(int compression_rounds, int finalization_rounds, std::uint64_t k0,
                      std::uint64_t k1, std::span<const std::uint8_t> data);

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::span<const std::uint8_t> data);
std::uint64_t siphash13(std::string_view text);

}  // namespace nimbrook::util
