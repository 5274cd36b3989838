// Reading JSON text without building a DOM, for the hot paths that only
// need a few fields of a document, its canonical text, or one pass over its
// values. Every function here either answers exactly as parse_json(text,
// DuplicateKeys::KeepLast) followed by the DOM walk would, or returns false
// ("cannot say"), in which case the caller uses parse_json. Returning false
// is always allowed: it is said for every text the reader refuses, and also
// for texts the reader takes in ways not mirrored here (a number out of the
// range of a double, nesting beyond kJsonMaxDepth, ...).
//
// What is mirrored: the strict grammar of the reader (white space is space,
// tab, line feed and carriage return; well-formed UTF-8 only; no control
// characters in strings; escapes \" \\ \/ \b \f \n \r \t and \uXXXX with
// surrogate pairs combined and lone surrogates refused), and its numbers: an
// integer without a sign that fits in u64 is unsigned, a negative one that
// fits in i64 is signed, "-0" is the double -0.0, everything else is a
// double (correctly rounded).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.h"

namespace nimbrook::util {

// A string as it stands in the text: the bytes between the quotes.
struct JsonStringToken {
  std::string_view raw;
  bool has_escapes = false;  // raw holds at least one backslash escape
};

// True when a validated string token stands exactly as append_json_string
// writes its decoded text: the only escapes are \" \\ \b \f \n \r \t
// and \u00xx (lower-case hex) for the other control characters.
bool is_canonical_string_token(const JsonStringToken& token);

// The decoded text of a validated string token.
std::string decode_json_string(const JsonStringToken& token);
// Appends it to `out`.
void append_decoded_json_string(std::string& out, const JsonStringToken& token);

struct JsonNumberToken {
  enum class Kind { Unsigned, Signed, Float };
  std::string_view text;
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Kind::Unsigned
  std::int64_t i = 0;   // Kind::Signed
  double f = 0.0;       // Kind::Float
  // The number as a double, whatever its kind.
  double as_double() const;
};

// A cursor over JSON text that reads one token at a time and validates what
// it reads. Each reading call returns false when the text there is not what
// it can vouch for; the cursor is then in no useful state.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  std::string_view text() const { return text_; }
  void skip_white_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  // The byte at the cursor, or '\0' at the end.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  // Consumes `c` when it is the byte at the cursor.
  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // After the top-level value: true when only white space is left.
  bool at_clean_end();

  // REQUIRES: peek() == '"'.
  bool string(JsonStringToken& out);
  // REQUIRES: peek() is '-' or a digit.
  bool number(JsonNumberToken& out);
  // One of true, false, null at the cursor; `out` gets its first letter.
  bool literal(char& out);
  // Skips one whole value (validating it); `depth` is the number of
  // containers around it.
  bool skip_value(std::size_t depth);

 private:
  struct NumberShape {
    bool negative = false;
    bool integral = true;  // no fraction, no exponent
    std::size_t int_digits = 0;
    std::size_t exp_digits = 0;
  };
  // Reads the number's grammar (no conversion).
  bool number_grammar(NumberShape& shape);
  bool skip_container(std::size_t depth);
  std::string_view text_;
  std::size_t pos_ = 0;
};

// True when parse_json is known to take `text`; false: cannot say.
bool is_known_valid_json(std::string_view text);

// Validates the whole text and, when its value is an object, calls
// `member(key, value_text)` for every member in order (repeated keys
// included; the caller keeps the last). `is_object` tells whether the value
// was an object. False: cannot say (see above).
template <class Member>
bool scan_object_members(std::string_view text, bool& is_object, Member&& member);

// Sets `order` to the positions 0..n-1 of an object's members sorted by
// `key_of(position)` (a string or string view), members of equal keys in
// their original order: the order in which the canonical form and the
// converters write members. A typical object has few members; those are
// ordered by an insertion sort, which needs no buffer.
template <class KeyOf>
void order_members_by_key(std::size_t n, KeyOf&& key_of, std::vector<std::size_t>& order) {
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  auto less = [&key_of](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); };
  constexpr std::size_t kInsertionSortMax = 32;
  if (n > kInsertionSortMax) {
    std::stable_sort(order.begin(), order.end(), less);
    return;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t moving = order[i];
    std::size_t j = i;
    for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = moving;
  }
}

// Appends to `out` the text write_json(parse_json(text, KeepLast), Compact,
// Sorted) would give, or returns false (cannot say; `out` is then restored).
bool append_canonical_json(std::string_view text, std::string& out);

// The events of one pass over a JSON value, in text order; a handler
// returns false to stop the pass. Objects report every member, repeats
// included.
//   bool null(); bool boolean(bool); bool number(const JsonNumberToken&);
//   bool string(const JsonStringToken&); bool begin_object();
//   bool key(const JsonStringToken&); bool end_object(); bool begin_array();
//   bool end_array();
// Validates the whole text; false when the handler stopped or the text is
// one this reader cannot vouch for.
template <class Handler>
bool walk_json(std::string_view text, Handler& handler);

// ---------------------------------------------------------------------------

namespace json_scan_detail {

template <class Handler>
bool walk_value(JsonScanner& scan, Handler& h, std::size_t depth) {
  switch (scan.peek()) {
    case '{':
    case '[': {
      if (depth >= kJsonMaxDepth) return false;
      const bool object = scan.peek() == '{';
      const char close = object ? '}' : ']';
      scan.consume(scan.peek());
      if (!(object ? h.begin_object() : h.begin_array())) return false;
      scan.skip_white_space();
      if (!scan.consume(close)) {
        while (true) {
          if (object) {
            JsonStringToken key;
            if (scan.peek() != '"' || !scan.string(key) || !h.key(key)) return false;
            scan.skip_white_space();
            if (!scan.consume(':')) return false;
            scan.skip_white_space();
          }
          if (!walk_value(scan, h, depth + 1)) return false;
          scan.skip_white_space();
          if (scan.consume(close)) break;
          if (!scan.consume(',')) return false;
          scan.skip_white_space();
        }
      }
      return object ? h.end_object() : h.end_array();
    }
    case '"': {
      JsonStringToken token;
      return scan.string(token) && h.string(token);
    }
    case 't':
    case 'f':
    case 'n': {
      char which = 0;
      if (!scan.literal(which)) return false;
      return which == 'n' ? h.null() : h.boolean(which == 't');
    }
    default: {
      const char c = scan.peek();
      if (c != '-' && (c < '0' || c > '9')) return false;
      JsonNumberToken token;
      return scan.number(token) && h.number(token);
    }
  }
}

}  // namespace json_scan_detail

template <class Handler>
bool walk_json(std::string_view text, Handler& handler) {
  JsonScanner scan(text);
  scan.skip_white_space();
  return json_scan_detail::walk_value(scan, handler, 0) && scan.at_clean_end();
}

template <class Member>
bool scan_object_members(std::string_view text, bool& is_object, Member&& member) {
  JsonScanner scan(text);
  scan.skip_white_space();
  is_object = scan.peek() == '{';
  if (!is_object) return scan.skip_value(0) && scan.at_clean_end();
  scan.consume('{');
  scan.skip_white_space();
  if (!scan.consume('}')) {
    while (true) {
      if (scan.peek() != '"') return false;
      JsonStringToken key;
      if (!scan.string(key)) return false;
      scan.skip_white_space();
      if (!scan.consume(':')) return false;
      scan.skip_white_space();
      const std::size_t start = scan.pos();
      if (!scan.skip_value(1)) return false;
      member(key, text.substr(start, scan.pos() - start));
      scan.skip_white_space();
      if (scan.consume('}')) break;
      if (!scan.consume(',')) return false;
      scan.skip_white_space();
    }
  }
  return scan.at_clean_end();
}

}  // namespace nimbrook::util
