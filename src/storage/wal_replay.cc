// Replay of a log file: its frames in order, and the judgement of where and
// why it stops short of the end.
//
// A crash leaves only the end of a log unfinished: the frame being appended
// may be cut short, and pages the file grew into may read back as zeros.
// Replay takes such an end for a torn tail, to be cut off. Anything that
// leaves a whole frame after the damage is not a crash's doing, and cutting
// there would destroy that frame: replay fails instead and names the file and
// both offsets. Bytes inside a frame's own claimed payload are never taken
// for a later frame, since a stored value may well hold a log image.
#include <algorithm>
#include <cassert>

#include "storage/wal.h"
#include "storage/wal_format.h"
#include "util/file.h"

namespace nimbrook::storage {
namespace {

constexpr std::uint8_t kRecordMagicBytes[4] = {0x4c, 0x41, 0x57, 0x53};
constexpr std::uint8_t kBatchMagicBytes[4] = {0x43, 0x42, 0x57, 0x53};

// Reads a file front to back through a window, so small frames cost no
// system call each. A read never asks for more than the file holds.
class FrameReader {
 public:
  static constexpr std::size_t kWindowBytes = 256 * 1024;

  FrameReader(const util::File& file, std::uint64_t file_bytes)
      : file_(file), file_bytes_(file_bytes) {}

  std::uint64_t remaining(std::uint64_t offset) const {
    return offset < file_bytes_ ? file_bytes_ - offset : 0;
  }

  // The `len` bytes at `offset`, or fewer if the file turned out shorter.
  // REQUIRES: len <= remaining(offset).
  Result<std::span<const std::uint8_t>> read(std::uint64_t offset, std::size_t len) {
    assert(len <= remaining(offset));
    if (offset < window_start_ || offset + len > window_start_ + window_.size()) {
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max(len, kWindowBytes), remaining(offset)));
      window_ = NB_TRY(file_.read_at(offset, want));
      window_start_ = offset;
    }
    const auto skip = static_cast<std::size_t>(offset - window_start_);
    const std::size_t have = std::min(len, window_.size() - skip);
    return std::span<const std::uint8_t>(window_.data() + skip, have);
  }

  // Whether every byte from `from` to the end of the file is zero.
  Result<bool> zeros_to_end(std::uint64_t from) {
    for (std::uint64_t at = from; remaining(at) != 0;) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(remaining(at), kWindowBytes));
      const auto bytes = NB_TRY(read(at, len));
      if (bytes.empty()) break;
      if (std::ranges::any_of(bytes, [](std::uint8_t b) { return b != 0; })) return false;
      at += bytes.size();
    }
    return true;
  }

  std::uint64_t file_bytes() const { return file_bytes_; }

 private:
  const util::File& file_;
  const std::uint64_t file_bytes_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
};

// How many leading bytes of `bytes` match the start of a frame magic.
std::size_t magic_prefix_length(std::span<const std::uint8_t> bytes) {
  std::size_t best = 0;
  for (const std::uint8_t* magic : {kRecordMagicBytes, kBatchMagicBytes}) {
    std::size_t n = 0;
    while (n < 4 && n < bytes.size() && bytes[n] == magic[n]) ++n;
    best = std::max(best, n);
  }
  return best;
}

// The offset of the first whole frame (known magic, a length within the
// limit and the file, a matching checksum) starting at or after `from`.
Result<std::optional<std::uint64_t>> find_whole_frame(FrameReader& reader, std::uint64_t from) {
  const std::uint64_t rest = reader.remaining(from);
  if (rest < kWalFrameHeaderBytes) return std::nullopt;
  const auto bytes = NB_TRY(reader.read(from, static_cast<std::size_t>(rest)));
  for (std::size_t at = 0; bytes.size() - at >= kWalFrameHeaderBytes; ++at) {
    const std::uint32_t magic = get_u32_le(bytes.data() + at);
    if (magic != kWalRecordMagic && magic != kWalBatchMagic) continue;
    const std::uint32_t length = get_u32_le(bytes.data() + at + 4);
    const std::size_t room = bytes.size() - at - kWalFrameHeaderBytes;
    if (length > kWalMaxPayloadBytes || length > room) continue;
    const std::uint32_t crc = get_u32_le(bytes.data() + at + 8);
    if (wal_crc32(bytes.subspan(at + kWalFrameHeaderBytes, length)) == crc) return from + at;
  }
  return std::nullopt;
}

// The replay of one file: frames are read from `offset` on until the end or
// until one cannot be used; then the tail is judged.
class Replay {
 public:
  Replay(const std::string& path, const util::File& file, std::uint64_t file_bytes)
      : path_(path), reader_(file, file_bytes) {
    result_.file_bytes = file_bytes;
  }

  Result<WalReplay> run() {
    for (;;) {
      const std::uint64_t rest = reader_.remaining(offset_);
      if (rest == 0) break;
      if (rest < kWalFrameHeaderBytes) return torn("a frame header cut short");
      const auto header = NB_TRY(reader_.read(offset_, kWalFrameHeaderBytes));
      if (header.size() < kWalFrameHeaderBytes) return torn("a frame header cut short");
      const std::uint32_t magic = get_u32_le(header.data());
      const std::uint32_t length = get_u32_le(header.data() + 4);
      const std::uint32_t crc = get_u32_le(header.data() + 8);
      if (magic != kWalRecordMagic && magic != kWalBatchMagic) {
        // A magic cut short by pages that never reached the disk.
        if (NB_TRY(reader_.zeros_to_end(offset_ + magic_prefix_length(header)))) {
          return torn("zero bytes to the end of the file");
        }
        return fail(NimbrookError(ErrorKind::WalMagicMismatch, where() + " has no frame magic"));
      }
      // A length above the limit is never written, so this header is not a
      // torn frame's: its claimed end means nothing, and any whole frame
      // after it shows damage.
      if (length > kWalMaxPayloadBytes) return damaged("length above the limit", offset_ + 1);
      const std::uint64_t end = offset_ + kWalFrameHeaderBytes + length;
      // Checked before anything is read or allocated: a damaged length cannot
      // make replay allocate more than the file holds.
      if (end > reader_.file_bytes()) return torn("frame runs past the end of the file");
      const auto payload = NB_TRY(reader_.read(offset_ + kWalFrameHeaderBytes, length));
      if (payload.size() < length) return torn("frame runs past the end of the file");
      if (wal_crc32(payload) != crc) return damaged("checksum mismatch", end);
      if (magic == kWalBatchMagic && payload.size() < kWalBatchCountBytes) {
        return damaged("batch payload under 4 bytes", end);
      }
      if (Status read = read_frame(magic, payload); !read) {
        // Header and payload zero past the magic: a checksum of nothing matches.
        if (NB_TRY(reader_.zeros_to_end(offset_ + 4))) return torn("zero bytes to the end of the file");
        std::string detail = where() + " holds a frame that does not decode";
        if (!read.error().detail().empty()) detail += " (" + read.error().detail() + ")";
        return fail(NimbrookError(read.error().kind(), std::move(detail)));
      }
      offset_ = end;
      result_.valid_bytes = offset_;
    }
    return std::move(result_);
  }

 private:
  std::string where() const {
    return "log " + path_ + " at offset " + std::to_string(offset_);
  }

  Result<WalReplay> torn(const char* why) {
    result_.torn_tail = why;
    return std::move(result_);
  }

  // The frame at the current offset cannot be used: a torn tail unless a
  // whole frame starts at or after `search_from`.
  Result<WalReplay> damaged(const char* why, std::uint64_t search_from) {
    if (auto next = NB_TRY(find_whole_frame(reader_, search_from))) {
      return fail(NimbrookError(ErrorKind::WalCrcMismatch,
                                "log " + path_ + " is damaged at offset " +
                                    std::to_string(offset_) + " (" + why +
                                    ") and holds a whole frame after it, at offset " +
                                    std::to_string(*next) + "; the file is left as it is"));
    }
    if (NB_TRY(reader_.zeros_to_end(offset_ + 4))) return torn("zero bytes to the end of the file");
    return torn(why);
  }

  Status read_frame(std::uint32_t magic, std::span<const std::uint8_t> payload) {
    if (magic == kWalRecordMagic) {
      result_.writes.push_back(NB_TRY(ledger::FactWrite::decode_payload(payload)));
      return {};
    }
    // A count larger than the entries present, or an entry running past the
    // payload, ends this frame only; bytes after the entries read are ignored.
    const std::uint32_t count = get_u32_le(payload.data());
    std::size_t at = kWalBatchCountBytes;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (payload.size() - at < kWalBatchEntryLengthBytes) break;
      const std::uint32_t length = get_u32_le(payload.data() + at);
      at += kWalBatchEntryLengthBytes;
      if (length > payload.size() - at) break;
      result_.writes.push_back(NB_TRY(ledger::FactWrite::decode_payload(payload.subspan(at, length))));
      at += length;
    }
    return {};
  }

  const std::string& path_;
  FrameReader reader_;
  std::uint64_t offset_ = 0;
  WalReplay result_;
};

}  // namespace

Result<WalReplay> Wal::replay(const std::string& path) {
  const util::File file = NB_TRY(util::File::open_read(path));
  const std::uint64_t file_bytes = NB_TRY(file.size());
  return Replay(path, file, file_bytes).run();
}

}  // namespace nimbrook::storage
