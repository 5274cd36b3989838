#include "sql/eval/like.h"

#include <string>

#include "util/unicode.h"
#include "util/utf8.h"

namespace nimbrook::sql {

bool like_match_inner(std::u32string_view text, std::size_t t, std::u32string_view pattern,
                      std::size_t p) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // After a %, the rest of the pattern is tried at star_t, star_t + 1, ...;
  // only the most recent % needs a restart point, because any text an
  // earlier % would swallow on a retry the later % can swallow as well.
  std::size_t star_p = kNone;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'%') {
      while (p < pattern.size() && pattern[p] == U'%') ++p;
      if (p == pattern.size()) return true;
      star_p = p;
      star_t = t;
    } else if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star_p != kNone) {
      p = star_p;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'%') ++p;
  return p == pattern.size();
}

bool like_match(std::string_view text, std::string_view pattern) {
  const std::u32string t = util::utf8_to_u32(text);
  const std::u32string p = util::utf8_to_u32(pattern);
  return like_match_inner(t, 0, p, 0);
}

bool ilike_match(std::string_view text, std::string_view pattern) {
  return like_match(util::to_lower(text), util::to_lower(pattern));
}

}  // namespace nimbrook::sql
