// The word splitter and suffix stemmer of full-text search. Indexing, MATCH
// and HIGHLIGHT all use exactly these two functions, so a word found by one
// is marked by the other. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrook::facet::fts {

// The tokens of `text`, in order, duplicates included: split at Unicode
// White_Space, keep only alphanumeric characters (Alphabetic, or general
// category Nd/Nl/No) of each piece, lower-case them with the full mapping,
// and keep results of at least 2 UTF-8 bytes ("e-mail" gives "email"; "a"
// and "7" give nothing; "é" stays).
std::vector<std::string> tokenize_text(std::string_view text);

// The lower-cased word with at most one suffix removed, by its byte length
// n: "ing" (n >= 6), else "tion"/"ness"/"ment" (n >= 6), else "ed"/"ly"/"es"
// (n >= 5), else a final "s" not preceded by "s" (n >= 4). Applied once.
std::string stem(std::string_view word);

// The alphanumeric characters of `piece`, lower-cased (a token before the
// length rule). Shared with HIGHLIGHT, which cleans words the same way.
std::string alphanumeric_lower(std::string_view piece);

}  // namespace nimbrook::facet::fts
