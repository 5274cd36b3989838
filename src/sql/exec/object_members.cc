#include "sql/exec/object_members.h"

#include <cassert>
#include <map>

#include "util/json_scan.h"

namespace nimbrook::sql {

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_white_space(text[pos])) ++pos;
  return pos;
}

// REQUIRES: text[pos] is the opening quote of a valid string. The position
// just after its closing quote.
std::size_t skip_string(std::string_view text, std::size_t pos) {
  for (++pos; text[pos] != '"'; ++pos) {
    if (text[pos] == '\\') ++pos;  // the escaped character is never the end
  }
  return pos + 1;
}

// REQUIRES: a valid JSON value starts at text[pos]. The position just after
// it. Containers are skipped by counting brackets outside strings, so no
// nesting depth costs stack.
std::size_t skip_valid_value(std::string_view text, std::size_t pos) {
  const char first = text[pos];
  if (first == '"') return skip_string(text, pos);
  if (first != '{' && first != '[') {
    // A number or a literal runs to the next separator.
    while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' &&
           !is_white_space(text[pos])) {
      ++pos;
    }
    return pos;
  }
  std::size_t open = 0;
  while (true) {
    const char c = text[pos];
    if (c == '"') {
      pos = skip_string(text, pos);
      continue;
    }
    ++pos;
    if (c == '{' || c == '[') {
      ++open;
    } else if ((c == '}' || c == ']') && --open == 0) {
      return pos;
    }
  }
}

}  // namespace

std::string replace_object_members(std::string_view object_text,
                                   const std::vector<MemberText>& replacements) {
  // Key -> value text; a later member of a key replaces the earlier one.
  std::map<std::string, std::string_view, std::less<>> members;
  std::size_t pos = skip_white_space(object_text, 0);
  assert(object_text[pos] == '{');
  pos = skip_white_space(object_text, pos + 1);
  while (object_text[pos] != '}') {
    const std::size_t key_end = skip_string(object_text, pos);
    const std::string_view raw_key = object_text.substr(pos + 1, key_end - pos - 2);
    const util::JsonStringToken key{raw_key, raw_key.find('\\') != std::string_view::npos};
    pos = skip_white_space(object_text, key_end);
    assert(object_text[pos] == ':');
    pos = skip_white_space(object_text, pos + 1);
    const std::size_t value_end = skip_valid_value(object_text, pos);
    members.insert_or_assign(util::decode_json_string(key),
                             object_text.substr(pos, value_end - pos));
    pos = skip_white_space(object_text, value_end);
    if (object_text[pos] == ',') pos = skip_white_space(object_text, pos + 1);
  }
  for (const auto& [key, value] : replacements) members.insert_or_assign(key, value);

  return write_member_texts(members);
}

}  // namespace nimbrook::sql
