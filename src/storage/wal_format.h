// Constants of the write-ahead log file. The byte layout is described in
// docs/formats/wal.md. All fixed-width integers in a frame are little-endian.
//
//   frame  = magic u32 | payload length u32 | CRC-32 (IEEE) of payload u32 | payload
//   single = one FactWrite payload
//   batch  = count u32 | count × (entry length u32 | FactWrite payload)
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrook::storage {

inline constexpr std::uint32_t kWalRecordMagic = 0x5357414C;  // bytes 4c 41 57 53
inline constexpr std::uint32_t kWalBatchMagic = 0x53574243;   // bytes 43 42 57 53
inline constexpr std::size_t kWalFrameHeaderBytes = 12;
inline constexpr std::size_t kWalBatchCountBytes = 4;
inline constexpr std::size_t kWalBatchEntryLengthBytes = 4;
// Largest payload a frame may carry; exactly this many bytes is allowed.
// Writers refuse anything larger, replay treats a larger length as the end.
inline constexpr std::uint32_t kWalMaxPayloadBytes = 64 << 20;

inline std::uint32_t get_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace nimbrook::storage
