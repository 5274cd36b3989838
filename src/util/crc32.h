// CRC-32 with the IEEE polynomial, exactly as zlib's crc32() computes it
// (reflected, initial value and final XOR all ones). Computed by libdeflate,
// which uses carry-less multiplication where the processor has it. Pure
// function, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace nimbrook::util {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace nimbrook::util
