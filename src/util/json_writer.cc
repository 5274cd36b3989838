/*
 * Builds JSON text in an internal string, either piece by piece through JsonWriter's calls or from
 * a whole DOM value through value() and write_json. The stack `open_` holds one entry per open
 * container, recording whether it is an object and whether it has members yet. before_value() and
 * key() use the top entry to place commas and, when indents() allows at that level, a newline
 * indented two spaces per open level. `after_key_` carries the state from key() to the value call
 * that must follow it. json_text() lays out already-compact text by tracking string state and
 * nesting depth one character at a time.
 */
#include "util/json_writer.h"

#include <algorithm>
#include <cassert>

#include "util/number_text.h"

namespace nimbrook::util {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else if (byte == 0xED && i + 2 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0 &&
                   (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80) {
          // A lone surrogate kept in its three-byte form: its escape.
          const unsigned mid = static_cast<unsigned char>(text[i + 1]) & 0x3F;
          const unsigned low = static_cast<unsigned char>(text[i + 2]) & 0x3F;
          out += "\\ud";
          out.push_back(kHex[mid >> 2]);
          out.push_back(kHex[((mid & 0x3) << 2) | (low >> 4)]);
          out.push_back(kHex[low & 0xf]);
          // The two continuation bytes were consumed into the escape; the loop's ++i then moves
          // past the last of them.
          i += 2;
        } else {
          // Bytes of 0x7F and above, other than a matched surrogate, pass through unchanged.
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
}

// Indents by the current stack size, so close() calls this after popping, which lines the bracket
// up with its opener.
void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(open_.size() * 2, ' ');
}

// Separates this value from the previous sibling. After key() the separator
// was written already.
void JsonWriter::before_value() {
  // key() already wrote the comma, newline and colon, so the value follows on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no sibling and no parent, so it gets no separator.
  if (open_.empty()) return;
  Open& parent = open_.back();
  assert(!parent.is_object && "object members need key() first");
  if (parent.has_members) out_.push_back(',');
  parent.has_members = true;
  // The parent's level equals the stack size. Past `indented_depth_` the members stay on one line.
  if (indents(open_.size())) newline_indent();
}

JsonWriter& JsonWriter::key(std::string_view name) {
  assert(!open_.empty() && open_.back().is_object && !after_key_);
  Open& parent = open_.back();
  if (parent.has_members) out_.push_back(',');
  parent.has_members = true;
  const bool indented = indents(open_.size());
  if (indented) newline_indent();
  append_json_string(out_, name);
  // The space after the colon appears only at indented levels, so compact text has no whitespace
  // at all.
  out_ += indented ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value() so that the separator was decided by the parent, not by the new
  // container.
  open_.push_back(Open{true});
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(Open{false});
  return *this;
}

void JsonWriter::close(bool is_object, char bracket) {
  assert(!open_.empty() && open_.back().is_object == is_object && !after_key_);
  (void)is_object;
  // Read before the pop, because both has_members and the level belong to the closing container.
  // An empty container gets no newline, which keeps it as [] or {}. Pretty [1] at top level: "[",
  // then "\n  1", then pop to size 0 and "\n]".
  const bool line_of_its_own = open_.back().has_members && indents(open_.size());
  open_.pop_back();
  if (line_of_its_own) newline_indent();
  out_.push_back(bracket);
}

JsonWriter& JsonWriter::end_object() {
  close(true, '}');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(false, ']');
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t v) {
  before_value();
  append_u64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t v) {
  before_value();
  append_i64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  append_json_float(out_, v);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
  return *this;
}

JsonWriter& JsonWriter::bytes(const std::vector<std::uint8_t>& v) {
  begin_array();
  // Each byte is written as an unsigned integer element, 0..255.
  for (std::uint8_t b : v) u64(b);
  return end_array();
}

JsonWriter& JsonWriter::value(const Json& v, KeyOrder order) {
  switch (v.type()) {
    case Json::value_t::null:
    // A discarded value has no JSON form and is written as null.
    case Json::value_t::discarded:
      return null();
    case Json::value_t::boolean:
      return boolean(v.get<bool>());
    case Json::value_t::number_unsigned:
      return u64(v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return i64(v.get<std::int64_t>());
    case Json::value_t::number_float:
      return f64(v.get<double>());
    case Json::value_t::string:
      return string(v.get_ref<const std::string&>());
    case Json::value_t::binary:
      // Not produced by the reader; written like a byte string.
      return bytes(v.get_binary());
    case Json::value_t::array:
      begin_array();
      // Nesting depth comes from the recursion pushing onto `open_`, so layout and indentation
      // match the piece-by-piece calls.
      for (const Json& element : v) value(element, order);
      return end_array();
    case Json::value_t::object: {
      const auto& object = v.get_ref<const Json::object_t&>();
      begin_object();
      if (order == KeyOrder::Insertion) {
        for (const auto& [name, member] : object) key(name).value(member, order);
      } else {
        // Pointers are sorted so the members themselves are not copied. stable_sort keeps repeated
        // keys in their stored order.
        std::vector<const Json::object_t::value_type*> members;
        members.reserve(object.size());
        for (const auto& member : object) members.push_back(&member);
        std::stable_sort(members.begin(), members.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* member : members) key(member->first).value(member->second, order);
      }
      return end_object();
    }
  }
  return null();
}

JsonWriter& JsonWriter::json_text(std::string_view compact) {
  before_value();
  // before_value() has already run, so the text takes its place among its siblings in either
  // layout.
  if (layout_ == JsonLayout::Compact) {
    out_.append(compact);
    return *this;
  }
  // Pretty: each member and element on a line of its own, one level of
  // indent deeper than its container, as far as the writer indents (below
  // that, the text as it is); empty containers stay [] and {}. `depth` is
  // the level of the innermost open container.
  std::size_t depth = open_.size();
  const auto newline = [this, &depth] {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
  };
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out_.push_back(c);
      if (c == '\\') {
        // Copying the escaped character here keeps an escaped quote from ending the string.
        out_.push_back(compact[++i]);  // an escaped character never ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out_.push_back(c);
        break;
      case '{':
      case '[':
        out_.push_back(c);
        // An empty container is copied as its pair of brackets, with no depth change and no
        // newline.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out_.push_back(compact[++i]);
        } else {
          ++depth;
          if (indents(depth)) newline();
        }
        break;
      case '}':
      case ']':
        // The closing container's level is tested and then the depth drops, so the newline indents
        // to the parent's level as close() does. For compact "[1]" at top level this gives "[\n
        // 1\n]".
        if (indents(depth--)) newline();
        out_.push_back(c);
        break;
      case ',':
        out_.push_back(c);
        if (indents(depth)) newline();
        break;
      case ':':
        // Same rule as key(): the space follows the colon only where the level is indented.
        out_ += indents(depth) ? ": " : ":";
        break;
      default:
        out_.push_back(c);
    }
  }
  return *this;
}

// A fresh writer holds one DOM value, and its text is moved out.
std::string write_json(const Json& value, JsonLayout layout, KeyOrder order) {
  JsonWriter writer(layout);
  writer.value(value, order);
  return writer.take();
}

}  // namespace nimbrook::util
