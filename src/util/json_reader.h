// The JSON reader: text in, a DOM out. Parsing goes through nlohmann-json's
// SAX interface so that the reader can refuse input the DOM parser would
// take or crash on:
//  - nesting deeper than kJsonMaxDepth arrays/objects (128 levels pass, 129
//    fail; a caller may choose another bound), so hostile input never
//    exhausts the stack of a later recursive walk over the DOM;
//  - a leading UTF-8 byte-order mark;
//  - anything but whitespace after the value, a NUL byte included (the
//    library alone would take a NUL for the end of the input);
//  - a key given twice in one object, when the caller asks for that.
// Every failure is a Json error whose text says what was wrong and, for
// syntax errors, where.
//
// The DOM is `Json` (nlohmann::ordered_json): objects keep their keys in
// input order, and numbers keep their kind: a non-negative integer that fits
// in u64 is unsigned, a negative one that fits in i64 is signed, everything
// else (fractions, exponents, integers out of range) is a double. The text
// "-0" reads as the double -0.0 so that its sign survives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "util/json_dom_teardown.h"

namespace nimbrook::util {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kJsonMaxDepth = 128;

// What the reader does with a key that an object already holds.
enum class DuplicateKeys {
  // Fail with "duplicate field `<key>`".
  Reject,
  // The later value replaces the earlier one (the key keeps its first
  // position). The generic document semantics.
  KeepLast,
  // Keep every member in input order, repeats included, so that a record
  // reader can reject repeats of the fields it knows and ignore repeats of
  // keys it skips (see JsonRecord). Json::find and operator[] see the first.
  KeepAll,
};

// Parses exactly one JSON value, optionally surrounded by whitespace, nested
// at most `max_depth` arrays/objects deep.
[[nodiscard]] Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates,
                                      std::size_t max_depth = kJsonMaxDepth);
[[nodiscard]] Result<Json> parse_json(std::span<const std::uint8_t> bytes,
                                      DuplicateKeys duplicates);

// Parses `text` by the JSON grammar alone (JsonBounds::Grammar, json_scan.h)
// into the DOM parse_json would give without its bounds on numbers and
// escapes: a number beyond a double's range becomes the infinity of its sign
// and a lone surrogate escape U+FFFD. Nesting stays bounded by `max_depth`,
// as walks over a DOM recurse. Fails with a Json error for a text that is
// not JSON or nests deeper.
[[nodiscard]] Result<Json> parse_json_by_grammar(std::string_view text, DuplicateKeys duplicates,
                                                 std::size_t max_depth);

}  // namespace nimbrook::util
