/*
 * Computes SipHash with chosen round counts. The state starts as the two key halves XORed with
 * four fixed constants. Each full 8-byte little-endian word is absorbed with the compression
 * rounds, then one final word holding the leftover bytes and the length's low byte. After v2 ^=
 * 0xff and the finalization rounds, the result is the XOR of all four state words. siphash13 uses
 * 1 and 3 rounds with k0 and k1 both 0.
 */
#include "util/siphash.h"

#include <bit>
#include <cstring>

namespace nimbrook::util {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t word, int rounds) {
    v3 ^= word;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= word;
  }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t w = 0;
  // Assembles the word little-endian on any host and with no alignment needed: bytes 01..08 give
  // 0x0807060504030201.
  for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  return w;
}

}  // namespace

std::uint64_t siphash(int compression_rounds, int finalization_rounds, std::uint64_t k0,
                      std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8)
    s.absorb(load_le64(data.data() + i), compression_rounds);

  // The last word holds the remaining 0..7 bytes and the length's low byte on top.
  std::uint8_t tail[8] = {};
  if (data.size() > full) std::memcpy(tail, data.data() + full, data.size() - full);
  // Only the low byte of the length is kept. For 11 bytes, the tail holds three data bytes and
  // tail[7] is 11. For empty input, one all-zero-data word is still absorbed.
  tail[7] = static_cast<std::uint8_t>(data.size());
  s.absorb(load_le64(tail), compression_rounds);

  // Marks the end of input before finalization, so the last absorb differs from a finalization
  // round.
  s.v2 ^= 0xff;
  for (int i = 0; i < finalization_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> data) { return siphash(1, 3, 0, 0, data); }

std::uint64_t siphash13(std::string_view text) {
  // Hashes the text's bytes as they are, with no terminator.
  return siphash13(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace nimbrook::util
