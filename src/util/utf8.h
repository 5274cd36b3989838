// UTF-8 decoding and encoding. Decoding never fails: each maximal ill-formed
// subpart of the input (the longest prefix of a sequence that could still
// start a well-formed character, or a single byte that cannot) becomes one
// U+FFFD, the practice the Unicode standard recommends. `Utf8StreamDecoder`
// does the same over text arriving in chunks, holding back an incomplete
// character at the end of a chunk until the next one completes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrook::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoding step: the scalar value read (U+FFFD for an ill-formed
// subpart) and the number of bytes it covered (at least 1).
struct Utf8Step {
  char32_t cp;
  std::size_t len;
  bool valid;      // false when `cp` replaces an ill-formed subpart
  bool truncated;  // ill-formed only because the input ended mid-character
};

// Decodes the character starting at `bytes[pos]`.
// REQUIRES: pos < bytes.size().
Utf8Step decode_utf8_step(std::string_view bytes, std::size_t pos);

// True when `bytes` is well-formed UTF-8 as a whole.
bool is_valid_utf8(std::string_view bytes);

// The text with every maximal ill-formed subpart replaced by U+FFFD; valid
// input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `cp`. Surrogates and values above U+10FFFF are
// not scalar values and are written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(char32_t cp);

// Scalar values of a text (ill-formed parts as U+FFFD), and back.
std::u32string utf8_to_u32(std::string_view bytes);
std::string u32_to_utf8(std::u32string_view chars);

// Number of characters (ill-formed subparts count one each).
std::size_t utf8_char_count(std::string_view bytes);

// The length of the longest prefix of `bytes` made of whole characters (an
// ill-formed subpart counts as one) that is at most `max_bytes` long: a cut
// there never splits a character.
std::size_t utf8_whole_prefix_len(std::string_view bytes, std::size_t max_bytes);

// Feeds UTF-8 bytes in arbitrary chunks and yields only complete text.
// A character split across chunks is decoded once its last byte arrives; an
// ill-formed subpart is replaced as soon as it is known to be ill-formed.
// Not thread-safe; one decoder per stream.
class Utf8StreamDecoder {
 public:
  // Returns the decoded text of everything fed so far that is complete; an
  // incomplete (but so far well-formed) character at the end is kept.
  std::string feed(std::string_view chunk);
  // Ends the stream: a kept incomplete character becomes one U+FFFD.
  std::string finish();
  // Bytes held back, waiting for the rest of their character (0 to 3).
  std::size_t pending_bytes() const { return tail_.size(); }

 private:
  std::string tail_;
};

}  // namespace nimbrook::util
