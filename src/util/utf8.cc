#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace nimbrook::util {

namespace {

// The allowed range of the second byte after each lead byte (Unicode's table
// of well-formed byte sequences); every later byte must be 80..BF.
struct LeadInfo {
  std::size_t len;  // 0: the byte cannot start a character
  std::uint8_t lo;
  std::uint8_t hi;
};

LeadInfo lead_info(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

Utf8Step decode_utf8_step(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t b0 = byte(pos);
  const LeadInfo info = lead_info(b0);
  if (info.len == 1) return {b0, 1, true, false};
  if (info.len == 0) return {kReplacementChar, 1, false, false};

  char32_t cp = b0 & (0xFF >> (info.len + 1));
  std::size_t i = 1;
  for (; i < info.len; ++i) {
    if (pos + i >= bytes.size()) return {kReplacementChar, i, false, true};
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t lo = i == 1 ? info.lo : 0x80;
    const std::uint8_t hi = i == 1 ? info.hi : 0xBF;
    // The maximal subpart ends before the first byte that does not fit; that
    // byte starts the next step.
    if (b < lo || b > hi) return {kReplacementChar, i, false, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, info.len, true, false};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // ASCII, the usual case, needs no decoding: eight bytes at a time while
    // none has its high bit set, then byte by byte.
    for (std::uint64_t word; bytes.size() - pos >= 8; pos += 8) {
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & 0x8080808080808080) != 0) break;
    }
    if (pos == bytes.size()) break;
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_step(bytes, pos);
    if (!step.valid) return false;
    pos += step.len;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run_start = 0;  // start of the current run of valid bytes
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = decode_utf8_step(bytes, pos);
    if (!step.valid) {
      out.append(bytes.substr(run_start, pos - run_start));
      append_utf8(out, kReplacementChar);
      run_start = pos + step.len;
    }
    pos += step.len;
  }
  out.append(bytes.substr(run_start));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

std::u32string utf8_to_u32(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, pos);
    out.push_back(step.cp);
    pos += step.len;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t cp : chars) append_utf8(out, cp);
  return out;
}

std::size_t utf8_char_count(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < bytes.size(); ++count) {
    pos += decode_utf8_step(bytes, pos).len;
  }
  return count;
}

std::size_t utf8_whole_prefix_len(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes.size();
  std::size_t end = 0;
  for (;;) {
    const std::size_t next = end + decode_utf8_step(bytes, end).len;
    if (next > max_bytes) return end;
    end = next;
  }
}

std::string Utf8StreamDecoder::feed(std::string_view chunk) {
  std::string input = std::move(tail_);
  tail_.clear();
  input.append(chunk);
  std::size_t end = input.size();
  // Hold back a trailing character that is only cut short, not broken: find
  // the last byte that is not a continuation byte (at most 3 back) and keep
  // everything from it when it starts a truncated character. Every such byte
  // is a step boundary of the forward decoding, so nothing else changes.
  for (std::size_t back = 1; back <= 3 && back <= input.size(); ++back) {
    const std::size_t start = input.size() - back;
    const auto b = static_cast<std::uint8_t>(input[start]);
    if (b >= 0x80 && b <= 0xBF) continue;
    if (decode_utf8_step(input, start).truncated) end = start;
    break;
  }
  tail_ = input.substr(end);
  return decode_utf8_lossy(std::string_view(input).substr(0, end));
}

std::string Utf8StreamDecoder::finish() {
  std::string out = decode_utf8_lossy(tail_);
  tail_.clear();
  return out;
}

}  // namespace nimbrook::util
