// Unicode character properties and full case mappings, backed by ICU.
// Case mapping always uses the root locale (""), never the process locale,
// so results do not depend on the environment. Texts are UTF-8; ill-formed
// input is read with U+FFFD in place of each ill-formed subpart.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrook::util {

// The Unicode general categories.
enum class GeneralCategory : std::uint8_t {
  Lu, Ll, Lt, Lm, Lo,  // letters
  Mn, Mc, Me,          // marks
  Nd, Nl, No,          // numbers
  Pc, Pd, Ps, Pe, Pi, Pf, Po,  // punctuation
  Sm, Sc, Sk, So,      // symbols
  Zs, Zl, Zp,          // separators
  Cc, Cf, Cs, Co, Cn,  // other (Cn: unassigned, and non-characters)
};

GeneralCategory general_category(char32_t c);

// The White_Space property (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// The Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
// Alphabetic or numeric.
bool is_alphanumeric(char32_t c);

// Full (context-sensitive, possibly length-changing) case mappings of a
// whole text: to_upper("straße") is "STRASSE".
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The text without White_Space characters at both ends / the start / the end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The non-empty pieces of `text` between White_Space characters, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace nimbrook::util
