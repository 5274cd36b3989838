/*
 * Turns text into lowercase alphanumeric tokens and cuts common English suffixes. tokenize_text
 * splits the text on white space, filters each piece through alphanumeric_lower, and keeps only
 * tokens of two or more bytes; stem applies length-gated suffix rules.
 */
#include "facet/text_tokenizer.h"

#include "util/unicode.h"
#include "util/utf8.h"

namespace nimbrook::facet::fts {

std::string alphanumeric_lower(std::string_view piece) {
  std::string kept;
  kept.reserve(piece.size());
  for (std::size_t pos = 0; pos < piece.size();) {
    const util::Utf8Step step = util::decode_utf8_step(piece, pos);
    // Code points are kept or dropped whole, so "can't" becomes "cant".
    if (util::is_alphanumeric(step.cp)) kept.append(piece.substr(pos, step.len));
    pos += step.len;
  }
  return util::to_lower(kept);
}

std::vector<std::string> tokenize_text(std::string_view text) {
  std::vector<std::string> tokens;
  for (std::string_view piece : util::split_white_space(text)) {
    std::string token = alphanumeric_lower(piece);
    if (token.size() >= 2) tokens.push_back(std::move(token));
  }
  return tokens;
}

std::string stem(std::string_view word) {
  std::string w = util::to_lower(word);
  const std::size_t n = w.size();
  const std::string_view v = w;
  auto cut = [&](std::size_t k) { return std::string(v.substr(0, n - k)); };
  if (n >= 6) {
    if (v.ends_with("ing")) return cut(3);
    if (v.ends_with("tion") || v.ends_with("ness") || v.ends_with("ment")) return cut(4);
  }
  if (n >= 5 && (v.ends_with("ed") || v.ends_with("ly") || v.ends_with("es"))) return cut(2);
  // Only the first matching rule applies: "running" gives "runn", "boxes" gives "box" and "cats"
  // gives "cat", while "glass" stays as it is.
  if (n >= 4 && v[n - 1] == 's' && v[n - 2] != 's') return cut(1);
  return w;
}

}  // namespace nimbrook::facet::fts
