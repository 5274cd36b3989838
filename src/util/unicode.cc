/*
 * Answers Unicode property questions and maps case through ICU, with ASCII shortcuts that skip
 * ICU. Case mapping runs through map_case, which repairs ill-formed UTF-8 and cuts long text into
 * pieces, then through map_piece, which calls the ICU function straight into the output string.
 * The trim and split functions walk the text with decode_utf8_step, so an ill-formed subpart
 * counts as one character that is not white space.
 */
#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cassert>
#include <climits>
#include <memory>

#include "util/utf8.h"

namespace nimbrook::util {

namespace {

// Deleter that closes the shared case map through ICU when the static unique_ptr is destroyed at
// exit.
struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root-locale case mapper, opened once. ICU's mapping functions take it
// as const, so concurrent use from several threads is safe.
const UCaseMap* root_case_map() {
  // A function-local static is initialized once, even when the first calls come from several
  // threads at the same time, so the map is opened exactly once.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* raw = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    assert(U_SUCCESS(status) && raw != nullptr);
    return std::unique_ptr<UCaseMap, CaseMapCloser>(raw);
  }();
  return map.get();
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                               UErrorCode*);

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Maps one piece whose length fits ICU's 32-bit lengths.
void map_piece(Utf8CaseFn fn, std::string_view piece, std::string& out) {
  // Mapped bytes go after the existing content, starting at `at`, so successive pieces append in
  // order.
  const std::size_t at = out.size();
  // Most texts keep their length; full mappings grow at most threefold.
  out.resize(at + piece.size() + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = fn(root_case_map(), out.data() + at, static_cast<int32_t>(out.size() - at),
                   piece.data(), static_cast<int32_t>(piece.size()), &status);
  // On overflow ICU returns the full length it needs, so the second call, given a buffer of
  // exactly that size, fits.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(at + static_cast<std::size_t>(len));
    status = U_ZERO_ERROR;
    len = fn(root_case_map(), out.data() + at, len, piece.data(),
             static_cast<int32_t>(piece.size()), &status);
  }
  if (U_FAILURE(status)) {
    // Only resource exhaustion gets here; keep the text unmapped.
    out.resize(at);
    out.append(piece);
    return;
  }
  out.resize(at + static_cast<std::size_t>(len));
}

std::string map_case(Utf8CaseFn fn, bool upper, std::string_view text) {
  // Example: to_upper("abc1") takes this path and gives "ABC1"; digits and punctuation pass
  // through unchanged.
  if (is_ascii(text)) {
    // Root-locale mappings of ASCII stay within ASCII letters.
    std::string out(text);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string valid;
  // Ill-formed input is first rewritten with one U+FFFD for each ill-formed subpart; `valid` owns
  // the rewritten bytes while `text` views them, so `valid` must outlive the loop.
  if (!is_valid_utf8(text)) {
    valid = decode_utf8_lossy(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  // ICU lengths are 32-bit: map very long texts in pieces cut at character
  // boundaries (context-sensitive rules see each piece on its own).
  constexpr std::size_t kPiece = std::size_t{1} << 28;
  while (!text.empty()) {
    std::size_t n = text.size();
    // kPiece is 2^28 = 268435456 bytes. When the cut lands on a continuation byte (10xxxxxx), it
    // steps back to that character's lead byte so no character is split.
    if (n > kPiece) {
      n = kPiece;
      while ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    map_piece(fn, text.substr(0, n), out);
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace

GeneralCategory general_category(char32_t c) {
  // Any value not listed here, including ICU's unassigned type, maps to Cn.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: return GeneralCategory::Lu;
    case U_LOWERCASE_LETTER: return GeneralCategory::Ll;
    case U_TITLECASE_LETTER: return GeneralCategory::Lt;
    case U_MODIFIER_LETTER: return GeneralCategory::Lm;
    case U_OTHER_LETTER: return GeneralCategory::Lo;
    case U_NON_SPACING_MARK: return GeneralCategory::Mn;
    case U_COMBINING_SPACING_MARK: return GeneralCategory::Mc;
    case U_ENCLOSING_MARK: return GeneralCategory::Me;
    case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::Nd;
    case U_LETTER_NUMBER: return GeneralCategory::Nl;
    case U_OTHER_NUMBER: return GeneralCategory::No;
    case U_CONNECTOR_PUNCTUATION: return GeneralCategory::Pc;
    case U_DASH_PUNCTUATION: return GeneralCategory::Pd;
    case U_START_PUNCTUATION: return GeneralCategory::Ps;
    case U_END_PUNCTUATION: return GeneralCategory::Pe;
    case U_INITIAL_PUNCTUATION: return GeneralCategory::Pi;
    case U_FINAL_PUNCTUATION: return GeneralCategory::Pf;
    case U_OTHER_PUNCTUATION: return GeneralCategory::Po;
    case U_MATH_SYMBOL: return GeneralCategory::Sm;
    case U_CURRENCY_SYMBOL: return GeneralCategory::Sc;
    case U_MODIFIER_SYMBOL: return GeneralCategory::Sk;
    case U_OTHER_SYMBOL: return GeneralCategory::So;
    case U_SPACE_SEPARATOR: return GeneralCategory::Zs;
    case U_LINE_SEPARATOR: return GeneralCategory::Zl;
    case U_PARAGRAPH_SEPARATOR: return GeneralCategory::Zp;
    case U_CONTROL_CHAR: return GeneralCategory::Cc;
    case U_FORMAT_CHAR: return GeneralCategory::Cf;
    case U_SURROGATE: return GeneralCategory::Cs;
    case U_PRIVATE_USE_CHAR: return GeneralCategory::Co;
    default: return GeneralCategory::Cn;
  }
}

bool is_white_space(char32_t c) {
  // Tab (9) through carriage return (13), and space, are the only White_Space characters below
  // 0x80.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Non-ASCII numbers include Roman numerals (Nl) and superscript digits (No).
  const GeneralCategory gc = general_category(c);
  return gc == GeneralCategory::Nd || gc == GeneralCategory::Nl || gc == GeneralCategory::No;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string to_lower(std::string_view text) {
  return map_case(ucasemap_utf8ToLower, false, text);
}

std::string to_upper(std::string_view text) {
  return map_case(ucasemap_utf8ToUpper, true, text);
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_step(text, pos);
    if (!is_white_space(step.cp)) break;
    pos += step.len;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  // An ASCII byte is always a character of its own, so trailing ASCII is
  // judged from the back; the first other byte needs the forward decoding.
  std::size_t back = text.size();
  while (back > 0 && static_cast<unsigned char>(text[back - 1]) < 0x80) {
    if (!is_white_space(static_cast<unsigned char>(text[back - 1]))) return text.substr(0, back);
    --back;
  }
  // Every byte was ASCII white space, so nothing is left.
  if (back == 0) return text.substr(0, 0);
  std::size_t end = 0;  // just past the last character that is not white space
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_step(text, pos);
    pos += step.len;
    if (!is_white_space(step.cp)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  // Trims the start first, so the forward walk of the end trim begins at the first kept character.
  return trim_white_space_end(trim_white_space_start(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_step(text, pos);
    if (is_white_space(step.cp)) {
      if (in_word) words.push_back(text.substr(word_start, pos - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = pos;
      in_word = true;
    }
    pos += step.len;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace nimbrook::util
