#include "storage/bloom.h"

#include <cmath>
#include <limits>

#include "storage/sstable_format.h"

namespace nimbrook::storage {
namespace {

std::uint64_t second_hash(std::uint64_t h1, const Hasher& hasher) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(h1 >> (8 * i));
  return hasher.hash64(le);
}

}  // namespace

std::uint8_t BloomFilter::hashes_for(std::uint64_t bits_per_key) {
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
  std::vector<std::uint8_t> bits(num_bits / 8 + (num_bits % 8 != 0 ? 1 : 0), 0);
  return BloomFilter(std::move(bits), num_bits, hashes_for(bits_per_key));
}

void BloomFilter::add_hash(std::uint64_t h1, const Hasher& hasher) {
  const std::uint64_t h2 = second_hash(h1, hasher);
  std::uint64_t h = h1;
  for (std::uint8_t i = 0; i < num_hashes_; ++i) {
    const std::uint64_t bit = h % num_bits_;
    bits_[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    h += h2;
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
  if (num_hashes_ == 0) return true;
  // Every filter here has 1 <= num_bits <= 8 * bits_.size(): built ones by
  // construction, decoded ones because decode rejects anything else.
  const std::uint64_t h1 = hasher.hash64(key);
  const std::uint64_t h2 = second_hash(h1, hasher);
  std::uint64_t h = h1;
  for (std::uint8_t i = 0; i < num_hashes_; ++i) {
    const std::uint64_t bit = h % num_bits_;
    if ((bits_[bit / 8] & (1u << (bit % 8))) == 0) return false;
    h += h2;
  }
  return true;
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
  if (encoded.size() - kHeaderBytes < byte_count) return std::nullopt;
  const std::uint32_t num_bits = load_u32_le(encoded.data());
  if (num_bits == 0 || num_bits > 8 * byte_count) return std::nullopt;
  const auto* bits = encoded.data() + kHeaderBytes;
  return BloomFilter(std::vector<std::uint8_t>(bits, bits + byte_count), num_bits, encoded[4]);
}

}  // namespace nimbrook::storage
