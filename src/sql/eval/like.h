// LIKE and ILIKE matching over Unicode scalar values: % matches any run of
// characters (also none), _ exactly one character, every other character
// itself; there is no escape character. The matcher is iterative with a
// single backtrack point (the last % seen), so it runs in O(text × pattern)
// time however many % the pattern holds, with the results of plain
// recursive backtracking.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbrook::sql {

// Whether text[t..] matches pattern[p..] (case-sensitive).
// REQUIRES: t <= text.size(), p <= pattern.size().
bool like_match_inner(std::u32string_view text, std::size_t t, std::u32string_view pattern,
                      std::size_t p);

// Whole-text LIKE of two UTF-8 texts (ill-formed bytes read as U+FFFD).
bool like_match(std::string_view text, std::string_view pattern);

// Case-insensitive LIKE: both sides lower-cased with the full Unicode
// lower-case mapping of whole texts, then matched as LIKE.
bool ilike_match(std::string_view text, std::string_view pattern);

}  // namespace nimbrook::sql
