// Reading JSON text without building a DOM, for the hot paths that only
// need a few fields of a document, its canonical text, or one pass over its
// values, and for documents the JSON reader refuses only for bounds of its
// own. Every scan takes its bounds (`JsonBounds`):
//
// Reader (the default): every function answers exactly as parse_json(text,
// DuplicateKeys::KeepLast) followed by the DOM walk would, or returns false
// ("cannot say"), in which case the caller uses parse_json. Returning false
// is always allowed: it is said for every text the reader refuses, and also
// for texts the reader takes in ways not mirrored here (a number that
// underflows a double, ...). What is mirrored: the strict grammar of the
// reader (white space is space, tab, line feed and carriage return;
// well-formed UTF-8 only; no control characters in strings; escapes \" \\ \/
// \b \f \n \r \t and \uXXXX with surrogate pairs combined and lone
// surrogates refused), nesting at most kJsonMaxDepth deep, and its numbers:
// an integer without a sign that fits in u64 is unsigned, a negative one
// that fits in i64 is signed, "-0" is the double -0.0, everything else is a
// double (correctly rounded).
//
// Grammar: every JSON text, including the three kinds the reader refuses
// although they are JSON: nesting of any depth (containers are walked in a
// loop, so depth costs no stack), a number beyond the range of a double
// (read as the infinity of its sign, the nearest double; its token keeps
// its text), and a \u escape of a lone surrogate. Decoding replaces a lone
// surrogate with U+FFFD unless asked to keep it or its escape
// (`LoneSurrogates`); the canonical text keeps such numbers as written and
// such escapes as escapes, so that it means what the text means. Texts the
// reader refuses for any other reason (bad UTF-8, a byte-order mark,
// anything after the value) are not JSON here either. Everything these
// scans take that the reader takes too, they read as the reader does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.h"

namespace nimbrook::util {

// Which texts a scan takes for JSON (see the top of this file).
enum class JsonBounds { Reader, Grammar };

// What decoding makes of a \u escape of a lone surrogate (only Grammar
// scans let one through).
enum class LoneSurrogates {
  // U+FFFD: the decoded text is valid UTF-8.
  Replace,
  // The surrogate's own three-byte form (ED A0..BF xx), which compares in
  // code point order and which append_json_string writes back as the
  // escape: for keys that must stay apart and texts that are written again.
  Keep,
  // The escape's six characters as the canonical text writes it (\udxxx,
  // lower-case hex): valid UTF-8 that keeps distinct surrogates apart, for
  // texts that must be well-formed, such as the pk part of a row key.
  Escape,
};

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
std::string decode_json_string(const JsonStringToken& token,
                               LoneSurrogates lone = LoneSurrogates::Replace);
// Appends it to `out`.
void append_decoded_json_string(std::string& out, const JsonStringToken& token,
                                LoneSurrogates lone = LoneSurrogates::Replace);

struct JsonNumberToken {
  enum class Kind { Unsigned, Signed, Float };
  std::string_view text;
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Kind::Unsigned
  std::int64_t i = 0;   // Kind::Signed
  double f = 0.0;       // Kind::Float; infinite only beyond a double's range
                        // (Grammar scans), `text` then stands for it
  // The number as a double, whatever its kind.
  double as_double() const;
};

// A cursor over JSON text that reads one token at a time and validates what
// it reads. Each reading call returns false when the text there is not what
// it can vouch for; the cursor is then in no useful state.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text, JsonBounds bounds = JsonBounds::Reader)
      : text_(text), bounds_(bounds) {}

  std::size_t pos() const { return pos_; }
  std::string_view text() const { return text_; }
  [[gnu::always_inline]] void skip_white_space() {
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

  // Whether a container may open with `depth` containers around it.
  bool may_nest(std::size_t depth) const {
    return bounds_ == JsonBounds::Grammar || depth < kJsonMaxDepth;
  }

 private:
  struct NumberShape {
    bool negative = false;
    bool integral = true;  // no fraction, no exponent
    std::size_t int_digits = 0;
    std::size_t exp_digits = 0;
  };
  // Reads the number's grammar (no conversion).
  bool number_grammar(NumberShape& shape);
  // Skips the string, literal or number at the cursor (validating it).
  bool skip_scalar();
  // What skip_value hands to json_scan_detail::traverse_value.
  class SkipVisitor;
  std::string_view text_;
  JsonBounds bounds_;
  std::size_t pos_ = 0;
};

// True when parse_json is known to take `text`; false: cannot say.
bool is_known_valid_json(std::string_view text);
// True when `text` is one JSON value by the grammar alone (JsonBounds::Grammar).
bool is_json_text(std::string_view text);

// Validates the whole text and, when its value is an object, calls
// `member(key, value_text)` for every member in order (repeated keys
// included; the caller keeps the last). `is_object` tells whether the value
// was an object. False: cannot say (see above).
template <class Member>
bool scan_object_members(std::string_view text, bool& is_object, Member&& member,
                         JsonBounds bounds = JsonBounds::Reader);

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
// With Grammar bounds, a text the reader refuses gets the same form: a
// number beyond a double's range is written as it stands, a lone surrogate
// as its escape (lower-case hex), and keys are ordered, and told apart,
// with lone surrogates kept.
bool append_canonical_json(std::string_view text, std::string& out,
                           JsonBounds bounds = JsonBounds::Reader);

// The events of one pass over a JSON value, in text order; a handler
// returns false to stop the pass. Objects report every member, repeats
// included.
//   bool null(); bool boolean(bool); bool number(const JsonNumberToken&);
//   bool string(const JsonStringToken&); bool begin_object();
//   bool key(const JsonStringToken&); bool end_object(); bool begin_array();
//   bool end_array();
// Validates the whole text; false when the handler stopped or the text is
// one this reader cannot vouch for. Containers are walked in a loop, never
// by recursion.
template <class Handler>
bool walk_json(std::string_view text, Handler& handler, JsonBounds bounds = JsonBounds::Reader);

// ---------------------------------------------------------------------------

namespace json_scan_detail {

// The containers open around a point of a value, innermost last, each an
// object or an array: one bit each, the first 64 in a word of their own.
class OpenContainers {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool innermost_is_object() const {
    const std::size_t at = size_ - 1;
    if (at < 64) return (near_ >> at) & 1U;
    return (far_[(at - 64) / 64] >> (at % 64)) & 1U;
  }
  void push(bool object) {
    if (size_ < 64) {
      const std::uint64_t bit = std::uint64_t{1} << size_;
      near_ = object ? (near_ | bit) : (near_ & ~bit);
    } else {
      push_far(object);
    }
    ++size_;
  }
  void pop() { --size_; }

 private:
  [[gnu::noinline]] void push_far(bool object) {
    const std::size_t at = size_ - 64;
    if (at / 64 == far_.size()) far_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (at % 64);
    far_[at / 64] = object ? (far_[at / 64] | bit) : (far_[at / 64] & ~bit);
  }
  std::uint64_t near_ = 0;
  std::vector<std::uint64_t> far_;
  std::size_t size_ = 0;
};

// After the key of a member (the cursor at its quote): the key, its colon,
// and the cursor at the member's value.
template <class Visitor>
[[gnu::always_inline]] inline bool read_member_key(JsonScanner& scan, Visitor& v) {
  if (scan.peek() != '"' || !v.key(scan)) return false;
  scan.skip_white_space();
  if (!scan.consume(':')) return false;
  scan.skip_white_space();
  return true;
}

// One pass over the value at the cursor, with `depth` containers around it,
// its containers in a loop. The visitor reads what stands at the cursor:
//   bool scalar(JsonScanner&);  a string, literal or number
//   bool key(JsonScanner&);     a member's key (the cursor is at its quote)
//   bool begin(bool object);  bool end(bool object);
// and returns false to stop the pass.
template <class Visitor>
bool traverse_value(JsonScanner& scan, Visitor& v, std::size_t depth) {
  OpenContainers open;
  while (true) {
    const char c = scan.peek();
    if (c == '{' || c == '[') {
      if (!scan.may_nest(depth + open.size())) return false;
      const bool object = c == '{';
      scan.consume(c);
      if (!v.begin(object)) return false;
      scan.skip_white_space();
      if (!scan.consume(object ? '}' : ']')) {
        open.push(object);
        if (object && !read_member_key(scan, v)) return false;
        continue;  // at the container's first value
      }
      if (!v.end(object)) return false;
    } else if (!v.scalar(scan)) {
      return false;
    }
    // A value is complete: close the containers that end after it, or step
    // to the next value of the innermost one.
    while (true) {
      if (open.empty()) return true;
      scan.skip_white_space();
      const bool object = open.innermost_is_object();
      if (scan.consume(object ? '}' : ']')) {
        open.pop();
        if (!v.end(object)) return false;
        continue;
      }
      if (!scan.consume(',')) return false;
      scan.skip_white_space();
      if (object && !read_member_key(scan, v)) return false;
      break;
    }
  }
}

// Hands the values of traverse_value to a walk_json handler.
template <class Handler>
class WalkVisitor {
 public:
  explicit WalkVisitor(Handler& h) : h_(h) {}

  bool begin(bool object) { return object ? h_.begin_object() : h_.begin_array(); }
  bool end(bool object) { return object ? h_.end_object() : h_.end_array(); }
  bool key(JsonScanner& scan) {
    JsonStringToken key;
    return scan.string(key) && h_.key(key);
  }
  bool scalar(JsonScanner& scan) {
    switch (scan.peek()) {
      case '"': {
        JsonStringToken token;
        return scan.string(token) && h_.string(token);
      }
      case 't':
      case 'f':
      case 'n': {
        char which = 0;
        if (!scan.literal(which)) return false;
        return which == 'n' ? h_.null() : h_.boolean(which == 't');
      }
      default: {
        const char c = scan.peek();
        if (c != '-' && (c < '0' || c > '9')) return false;
        JsonNumberToken token;
        return scan.number(token) && h_.number(token);
      }
    }
  }

 private:
  Handler& h_;
};

}  // namespace json_scan_detail

template <class Handler>
bool walk_json(std::string_view text, Handler& handler, JsonBounds bounds) {
  JsonScanner scan(text, bounds);
  scan.skip_white_space();
  json_scan_detail::WalkVisitor<Handler> visitor(handler);
  return json_scan_detail::traverse_value(scan, visitor, 0) && scan.at_clean_end();
}

template <class Member>
bool scan_object_members(std::string_view text, bool& is_object, Member&& member,
                         JsonBounds bounds) {
  JsonScanner scan(text, bounds);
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
