// The JSON writer. Two ways in:
//  - write_json(dom, layout, order) prints a whole DOM value;
//  - JsonWriter emits a value piece by piece (begin_object, key, u64, …), so
//    that a record with fixed fields is written in field order without
//    building a DOM.
// Layouts: compact (no whitespace at all) and pretty (two spaces of indent
// per level, every member and element on its own line, ": " after a key,
// empty containers as [] and {}, no newline after the last bracket). A
// pretty writer may be told the deepest level it lays out so (the
// outermost container is level 1): a container nested deeper is written
// compactly, brackets included, so that the text of a deeply nested value
// grows with the value and not with its depth times its size.
// Strings are escaped as \" \\ \b \f \n \r \t, other control characters
// below 0x20 as \u00xx in lower-case hex, and a lone surrogate kept in its
// three-byte form (LoneSurrogates::Keep, json_scan.h) as \udxxx; every other
// byte is written as it is (callers hand in valid UTF-8 otherwise). Unsigned and signed integers print as
// integers, doubles as format_json_float does (non-finite ones as null).
// Writing never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.h"

namespace nimbrook::util {

enum class JsonLayout { Compact, Pretty };

// Key order of DOM objects: as stored (input or insertion order) or sorted by
// the keys' bytes (unsigned), repeated keys keeping their relative order.
enum class KeyOrder { Insertion, Sorted };

class JsonWriter {
 public:
  // A pretty layout that indents every level, however deep.
  static constexpr std::size_t kEveryLevel = std::numeric_limits<std::size_t>::max();

  // `indented_depth`: the deepest level a pretty layout indents (no effect
  // on the compact one).
  explicit JsonWriter(JsonLayout layout = JsonLayout::Compact,
                      std::size_t indented_depth = kEveryLevel)
      : layout_(layout), indented_depth_(indented_depth) {}

  // REQUIRES (checked by assert): calls form one well-nested value; inside an
  // object every value is preceded by key().
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool v);
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& i64(std::int64_t v);
  JsonWriter& f64(double v);
  JsonWriter& string(std::string_view v);
  // An array of small integers, the JSON form of a byte string.
  JsonWriter& bytes(const std::vector<std::uint8_t>& v);
  // An array of the texts of `texts`, in their order.
  template <class Texts>
  JsonWriter& strings(const Texts& texts) {
    begin_array();
    for (const auto& text : texts) string(text);
    return end_array();
  }
  // A whole DOM value.
  JsonWriter& value(const Json& v, KeyOrder order);
  // A value given as its compact JSON text, written in this writer's layout.
  // REQUIRES: `compact` is one JSON value with no white space outside its
  // strings (as append_canonical_json writes it).
  JsonWriter& json_text(std::string_view compact);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Open {
    bool is_object;
    bool has_members = false;
  };
  void before_value();
  // Whether the members of a container at `level` go on lines of their own.
  bool indents(std::size_t level) const {
    return layout_ == JsonLayout::Pretty && level <= indented_depth_;
  }
  void newline_indent();
  void close(bool is_object, char bracket);

  JsonLayout layout_;
  std::size_t indented_depth_;
  std::string out_;
  std::vector<Open> open_;
  bool after_key_ = false;
};

std::string write_json(const Json& value, JsonLayout layout, KeyOrder order);

// Appends `text` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace nimbrook::util
