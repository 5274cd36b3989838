/*
 * Builds, tests, encodes and decodes table-file bloom filters. A filter is sized from its key
 * count and bits per key; each key hash becomes a probe (h1, h2), and ProbePositions walks
 * num_hashes bit positions from it. Building and testing walk the same positions, so a key that
 * was added always tests as maybe present under the same hasher. wrap_rest_ is computed once per
 * filter, so each walk needs only two divisions.
 */
#include "storage/bloom.h"

#include <cmath>
#include <limits>

#include "storage/sstable_format.h"

namespace nimbrook::storage {
namespace {

// Builds h1's bytes in little-endian order with shifts, so h2, and with it the stored bits, are
// the same on hosts of either byte order.
std::uint64_t second_hash(std::uint64_t h1, const Hasher& hasher) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(h1 >> (8 * i));
  return hasher.hash64(le);
}

// Walks the bit positions (h1 + i*h2 mod 2^64) mod n for i = 0, 1, ... with
// two divisions in all instead of one per probe: the remainder advances by
// h2 mod n, and a wrap-around of the 64-bit sum takes 2^64 mod n away.
class ProbePositions {
 public:
  // Starts at probe 0 with bit_ = h1 mod n and step_ = h2 mod n. num_bits must be nonzero, and
  // wrap_rest must be 2^64 mod num_bits.
  ProbePositions(const BloomProbe& probe, std::uint64_t num_bits, std::uint64_t wrap_rest)
      : n_(num_bits),
        wrap_rest_(wrap_rest),
        h_(probe.h1),
        h2_(probe.h2),
        bit_(probe.h1 % num_bits),
        step_(probe.h2 % num_bits) {}

  std::uint64_t bit() const { return bit_; }

  void advance() {
    const std::uint64_t next = h_ + h2_;  // wraps modulo 2^64 by design
    bit_ += step_;
    if (bit_ >= n_) bit_ -= n_;
    // The 64-bit sum wrapped when it came out smaller than h_, so it lost 2^64, and wrap_rest is
    // taken off the remainder (adding n first when the remainder is smaller). With n = 10
    // (wrap_rest 6), a remainder of 8 after a wrapping step becomes 2.
    if (next < h_) bit_ = bit_ >= wrap_rest_ ? bit_ - wrap_rest_ : bit_ + n_ - wrap_rest_;
    h_ = next;
  }

 private:
  std::uint64_t n_;
  std::uint64_t wrap_rest_;
  std::uint64_t h_;
  std::uint64_t h2_;
  std::uint64_t bit_;
  std::uint64_t step_;
};

}  // namespace

// wrap_rest_ is 2^64 mod num_bits, found without a 128-bit type: UINT64_MAX mod n plus one is 2^64
// mod n or n itself, and the outer mod turns n into 0. For n = 10, UINT64_MAX % 10 is 5, so
// wrap_rest_ is 6.
BloomFilter::BloomFilter(std::vector<std::uint8_t> bits, std::uint32_t num_bits,
                         std::uint8_t num_hashes)
    : bits_(std::move(bits)),
      num_bits_(num_bits),
      num_hashes_(num_hashes),
      wrap_rest_(num_bits == 0 ? 0 : (UINT64_MAX % num_bits + 1) % num_bits) {}

BloomProbe BloomFilter::probe_for(std::uint64_t key_hash, const Hasher& hasher) {
  return BloomProbe{key_hash, second_hash(key_hash, hasher)};
}

std::uint8_t BloomFilter::hashes_for(std::uint64_t bits_per_key) {
  // With 10 bits per key, 6.9 rounds to 7 probes. A value of 0 gives 1 probe, and 20 gives 13.8,
  // which is clamped to 12.
  const double k = std::round(0.69 * static_cast<double>(bits_per_key));
  if (k < 1) return 1;
  if (k > kMaxHashes) return kMaxHashes;
  return static_cast<std::uint8_t>(k);
}

BloomFilter BloomFilter::sized_for(std::size_t key_count, std::uint64_t bits_per_key) {
  const std::uint64_t n = key_count == 0 ? 1 : key_count;
  // Filters of 2^32 bits or more are not provided for by the format; saturate
  // rather than wrap so that an oversized request still yields a usable filter.
  constexpr std::uint64_t kMaxBits = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t total = bits_per_key > kMaxBits / n ? kMaxBits : bits_per_key * n;
  if (total < kMinBits) total = kMinBits;
  const auto num_bits = static_cast<std::uint32_t>(total);
  // The byte count rounds up. 100 keys at 10 bits each give 1000 bits in 125 bytes; 3 keys give 30
  // bits, raised to 64 bits in 8 bytes.
  std::vector<std::uint8_t> bits(num_bits / 8 + (num_bits % 8 != 0 ? 1 : 0), 0);
  return BloomFilter(std::move(bits), num_bits, hashes_for(bits_per_key));
}

void BloomFilter::add_hash(std::uint64_t h1, const Hasher& hasher) {
  ProbePositions positions(probe_for(h1, hasher), num_bits_, wrap_rest_);
  for (std::uint8_t i = 0; i < num_hashes_; ++i, positions.advance()) {
    const std::uint64_t bit = positions.bit();
    bits_[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  }
}

BloomFilter BloomFilter::new_for_keys(std::span<const std::vector<std::uint8_t>> keys,
                                      std::uint64_t bits_per_key, const Hasher& hasher) {
  BloomFilter filter = sized_for(keys.size(), bits_per_key);
  for (const auto& key : keys) filter.add_hash(hasher.hash64(key), hasher);
  return filter;
}

BloomFilter BloomFilter::new_for_key_hashes(std::span<const std::uint64_t> key_hashes,
                                            std::uint64_t bits_per_key, const Hasher& hasher) {
  BloomFilter filter = sized_for(key_hashes.size(), bits_per_key);
  for (std::uint64_t h1 : key_hashes) filter.add_hash(h1, hasher);
  return filter;
}

bool BloomFilter::may_contain(std::span<const std::uint8_t> key, const Hasher& hasher) const {
  // A filter with no probes rejects nothing. Returning here also skips hashing the key.
  if (num_hashes_ == 0) return true;
  return may_contain(probe_for(hasher.hash64(key), hasher));
}

bool BloomFilter::may_contain(const BloomProbe& probe) const {
  if (num_hashes_ == 0) return true;
  // Every filter here has 1 <= num_bits <= 8 * bits_.size(): built ones by
  // construction, decoded ones because decode rejects anything else.
  ProbePositions positions(probe, num_bits_, wrap_rest_);
  for (std::uint8_t i = 0; i < num_hashes_; ++i, positions.advance()) {
    const std::uint64_t bit = positions.bit();
    if ((bits_[bit / 8] & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

void BloomFilter::prefetch(const BloomProbe& probe) const {
  if (num_hashes_ == 0) return;
  // A key the filter rejects is rejected after two probes on average.
  ProbePositions positions(probe, num_bits_, wrap_rest_);
  __builtin_prefetch(bits_.data() + positions.bit() / 8);
  if (num_hashes_ < 2) return;
  positions.advance();
  __builtin_prefetch(bits_.data() + positions.bit() / 8);
}

void BloomFilter::encode_to(std::vector<std::uint8_t>& out) const {
  put_u32_le(out, num_bits_);
  out.push_back(num_hashes_);
  put_u32_le(out, static_cast<std::uint32_t>(bits_.size()));
  out.insert(out.end(), bits_.begin(), bits_.end());
}

std::vector<std::uint8_t> BloomFilter::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + bits_.size());
  encode_to(out);
  return out;
}

std::optional<BloomFilter> BloomFilter::decode(std::span<const std::uint8_t> encoded) {
  if (encoded.size() < kHeaderBytes) return std::nullopt;
  const std::uint64_t byte_count = load_u32_le(encoded.data() + 5);
  // The first check makes this subtraction unable to underflow, and comparing the remainder to
  // byte_count avoids adding to it.
  if (encoded.size() - kHeaderBytes < byte_count) return std::nullopt;
  const std::uint32_t num_bits = load_u32_le(encoded.data());
  if (num_bits == 0 || num_bits > 8 * byte_count) return std::nullopt;
  const auto* bits = encoded.data() + kHeaderBytes;
  // num_hashes is taken from byte 4 as stored. A stored 0 gives a filter whose every test answers
  // maybe.
  return BloomFilter(std::vector<std::uint8_t>(bits, bits + byte_count), num_bits, encoded[4]);
}

}  // namespace nimbrook::storage
