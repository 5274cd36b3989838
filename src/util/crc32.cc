#include "util/crc32.h"

#include <libdeflate.h>

namespace nimbrook::util {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // libdeflate starts a new checksum from 0 and takes the whole length at once.
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

}  // namespace nimbrook::util
