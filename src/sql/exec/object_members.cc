#include "sql/exec/object_members.h"

#include <cassert>
#include <forward_list>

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

void append_object_members(std::string& out, std::span<const ObjectMember> members,
                           std::vector<std::size_t>& order) {
  util::order_members_by_key(
      members.size(), [&members](std::size_t i) { return members[i].key; }, order);
  const std::size_t start = out.size();
  out.push_back('{');
  for (std::size_t k = 0; k < order.size(); ++k) {
    const ObjectMember& member = members[order[k]];
    // Equal keys stand together in their original order: the run's last stays.
    if (k + 1 < order.size() && members[order[k + 1]].key == member.key) continue;
    if (out.size() > start + 1) out.push_back(',');
    if (member.copy_raw) {
      out.push_back('"');
      out.append(member.raw);
      out.push_back('"');
    } else {
      util::append_json_string(out, member.key);
    }
    out.push_back(':');
    out.append(member.value);
  }
  out.push_back('}');
}

std::string replace_object_members(std::string_view object_text,
                                   const std::vector<MemberText>& replacements) {
  // Every member in text order, then the replacements. A stored key that
  // stands as the writer would write it is copied as it stands.
  // The keys that hold escapes, decoded; a list allocates nothing when
  // there are none.
  std::forward_list<std::string> decoded;
  std::vector<ObjectMember> members;
  members.reserve(8 + replacements.size());
  std::size_t pos = skip_white_space(object_text, 0);
  assert(object_text[pos] == '{');
  pos = skip_white_space(object_text, pos + 1);
  while (object_text[pos] != '}') {
    const std::size_t key_end = skip_string(object_text, pos);
    const std::string_view raw_key = object_text.substr(pos + 1, key_end - pos - 2);
    const util::JsonStringToken token{raw_key, raw_key.find('\\') != std::string_view::npos};
    std::string_view key = raw_key;
    if (token.has_escapes) {
      key = decoded.emplace_front(util::decode_json_string(token, util::LoneSurrogates::Keep));
    }
    pos = skip_white_space(object_text, key_end);
    assert(object_text[pos] == ':');
    pos = skip_white_space(object_text, pos + 1);
    const std::size_t value_end = skip_valid_value(object_text, pos);
    members.push_back({key, raw_key, util::is_canonical_string_token(token),
                       object_text.substr(pos, value_end - pos)});
    pos = skip_white_space(object_text, value_end);
    if (object_text[pos] == ',') pos = skip_white_space(object_text, pos + 1);
  }
  for (const auto& [key, value] : replacements) members.push_back({key, {}, false, value});

  std::vector<std::size_t> order;
  std::string out;
  out.reserve(object_text.size() + 16 * replacements.size());
  append_object_members(out, members, order);
  return out;
}

}  // namespace nimbrook::sql
