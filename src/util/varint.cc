/*
 * Writes and reads LEB128 varints and length-prefixed byte strings. The readers advance a position
 * held by the caller, so consecutive fields decode in sequence.
 */
#include "util/varint.h"

namespace nimbrook::util::varint {

// Sizes the vector first, so put_to writes exactly encoded_size(value) bytes in place.
void put(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const std::size_t at = out.size();
  out.resize(at + encoded_size(value));
  put_to(out.data() + at, value);
}

std::size_t put_to(std::uint8_t* out, std::uint64_t value) {
  std::size_t n = 0;
  // Example: 300 writes 0xAC (low seven bits 0x2C with the continuation bit set), then 0x02.
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Result<std::uint64_t> read(std::span<const std::uint8_t> data, std::size_t& position) {
  if (position >= data.size()) return fail(NimbrookError::invalid_varint());
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (;;) {
    std::uint8_t byte = data[position++];
    // Bits shifted past bit 63 are dropped: a 10th byte contributes its lowest bit only.
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
    // At shift 63 the tenth byte has been read; a continuation bit there would need an eleventh
    // byte.
    if (position >= data.size() || shift == 63) return fail(NimbrookError::invalid_varint());
    shift += 7;
  }
}

Result<std::span<const std::uint8_t>> read_bytes(std::span<const std::uint8_t> data,
                                                 std::size_t& position) {
  std::uint64_t len = NB_TRY(read(data, position));
  // position <= data.size() here, so the subtraction cannot wrap.
  if (len > data.size() - position) return fail(NimbrookError::invalid_varint());
  // len was checked against a size_t difference, so the cast to size_t cannot truncate it.
  auto out = data.subspan(position, static_cast<std::size_t>(len));
  position += static_cast<std::size_t>(len);
  return out;
}

Result<std::vector<std::uint8_t>> decode_bytes(std::span<const std::uint8_t> data,
                                               std::size_t& position) {
  // Copies the borrowed view, so the result outlives `data`.
  auto view = NB_TRY(read_bytes(data, position));
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

}  // namespace nimbrook::util::varint
