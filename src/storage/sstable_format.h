// Constants and small codecs of the sorted table file, defined once; the byte
// layout is documented in docs/formats/sstable.md. All fixed-width integers
// are little-endian.
//
//   header (12)   magic u32 | format version u32 | block_bytes u32
//   data blocks   { stored length S u32 | S stored bytes }*
//   index block   block count B u32 | B x { varint n | last key (n) | offset u64 | S u32 }
//   bloom block   the encoded BloomFilter
//   footer (20)   index_offset u64 | bloom_offset u64 | footer magic u32
//
// Stored bytes of a block: version 2 = raw length R u32 | LZ4 raw block;
// version 1 = the raw content itself. Raw content: entries back to back,
// each varint k | varint v | internal key (k) | FactValue (v).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrook::storage {

inline constexpr std::uint32_t kSstableMagic = 0x53535442;        // "BTSS" on disk
inline constexpr std::uint32_t kSstableFooterMagic = 0x53534654;  // "TFSS" on disk
// Blocks stored as they are; read, never written.
inline constexpr std::uint32_t kSstableVersionUncompressed = 1;
// Blocks stored as raw length + LZ4 block; every file written has this version.
inline constexpr std::uint32_t kSstableVersionLz4 = 2;

inline constexpr std::uint64_t kSstableHeaderBytes = 12;
inline constexpr std::uint64_t kSstableFooterBytes = 20;
// Header + footer: the smallest file that can hold both.
inline constexpr std::uint64_t kSstableMinFileBytes = 32;
// Width of a data block's stored-length field, and of a version-2 block's raw length.
inline constexpr std::uint64_t kBlockLengthFieldBytes = 4;
// Bytes of an index record after its key: offset u64 and stored length u32.
inline constexpr std::uint64_t kIndexRecordFixedBytes = 12;
// The writer streams the header and data blocks through a buffer this large:
// a flush of a full memtable then makes a few dozen write calls, not
// hundreds, each of which can wait on the file system while the logs are
// being synced.
inline constexpr std::size_t kSstableWriteBufferBytes = 256 << 10;
// A compressed LZ4 byte never expands to more than this many raw bytes (one
// match-length extension byte adds at most 255); with a little slack for the
// token of a match, this bounds the raw length a damaged block may claim.
inline constexpr std::uint64_t kLz4MaxExpansion = 255;
inline constexpr std::uint64_t kLz4ExpansionSlack = 32;

// One index record: the internal key of the block's last entry, the file
// offset of the block's stored-length field, and the stored length S.
struct IndexEntry {
  std::vector<std::uint8_t> last_key;
  std::uint64_t offset = 0;
  std::uint32_t stored_len = 0;
  bool operator==(const IndexEntry&) const = default;
};

inline void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t load_u32_le(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t load_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace nimbrook::storage
