// Rewriting some members of a stored JSON object without a trip through the
// DOM, so that every member no one asked to change keeps its stored text
// (a DOM keeps numbers only as 64-bit integers or doubles, so a long
// integer or decimal would come back rounded).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_writer.h"

namespace nimbrook::sql {

// One member to set: its key (decoded text) and its value as JSON text.
using MemberText = std::pair<std::string, std::string>;

// The compact object of `members` (key -> the member's JSON text) in the
// map's order, which must be ascending byte order of the keys.
template <class MemberTexts>
std::string write_member_texts(const MemberTexts& members) {
  std::size_t size = 2;
  for (const auto& [key, text] : members) size += key.size() + std::string_view(text).size() + 4;
  std::string out;
  out.reserve(size);  // keys with escapes may grow it a little
  out.push_back('{');
  for (const auto& [key, text] : members) {
    if (out.size() > 1) out.push_back(',');
    util::append_json_string(out, key);
    out.push_back(':');
    out.append(text);
  }
  out.push_back('}');
  return out;
}

// One member of an object to write: its key (decoded text) and its value's
// JSON text. `raw` is the key's text between its quotes as stored, used when
// `copy_raw` says that it stands exactly as append_json_string would write
// `key`.
struct ObjectMember {
  std::string_view key;
  std::string_view raw;
  bool copy_raw = false;
  std::string_view value;
};

// Appends to `out` the compact object of `members`: keys in ascending byte
// order, written as the JSON writer writes strings (or their raw text), each
// value's text as it stands; of the members of one key the last one stays.
// `order` is scratch space, so that a caller writing many objects reuses it.
void append_object_members(std::string& out, std::span<const ObjectMember> members,
                           std::vector<std::size_t>& order);

// The compact object holding the members of `object_text` and then those of
// `replacements`, a later member of a key replacing an earlier one: keys in
// ascending byte order, written as the JSON writer writes strings, and each
// value's text exactly as it stands (a stored member's inner white space
// and number forms included).
// REQUIRES: `object_text` is JSON by the grammar (util::is_json_text) and
// its value is an object; every replacement value is one JSON value.
std::string replace_object_members(std::string_view object_text,
                                   const std::vector<MemberText>& replacements);

}  // namespace nimbrook::sql
