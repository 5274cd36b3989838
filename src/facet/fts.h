// Posting lists of full-text search and the index text of a row. A posting
// list holds, for one table and one stem, the pks of the rows whose indexed
// text contains a word with that stem, in order of first indexing, each pk
// once. It is stored under "__fts/" + table + "/" + stem as a compact JSON
// array of strings. Pure functions; the storage side lives in
// sql/exec/fts_upkeep.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/json_reader.h"

namespace nimbrook::facet::fts {

// "__fts/" + table + "/" + stem.
std::string posting_key(std::string_view table, std::string_view stem);

// The compact JSON array of the pks, e.g. ["a1","b7"].
std::string encode_posting_list(const std::vector<std::string>& pks);
// The pks of a stored list; SqlExecution carrying the JSON reader's text
// when the bytes are not a JSON array of strings.
[[nodiscard]] Result<std::vector<std::string>> decode_posting_list(std::string_view bytes);
// The encoded list with `pk` appended unless it already holds it. Bytes that
// are empty or do not decode count as an empty list. A list in its written
// form is extended as it stands; any other goes through
// merge_posting_by_decoding, which gives the same bytes for every list.
std::string merge_posting(std::string_view existing, std::string_view pk);
// merge_posting by decoding the list, adding the pk and encoding it again.
std::string merge_posting_by_decoding(std::string_view existing, std::string_view pk);

// Lists stored exactly as encode_posting_list writes them are merged without
// decoding. Such a list's elements, each as it stands between its quotes,
// or none for any other text; within such a list, the same pk always has
// the same element text, and different pks different ones.
std::optional<std::vector<std::string_view>> canonical_posting_elements(std::string_view list);
// The element text of `pk` in an encoded list.
std::string posting_element(std::string_view pk);
// True when a list holding `element` (as posting_element gives it) can
// still stand as encode_posting_list writes it: not so for a pk that is not
// well-formed UTF-8, which the list reader refuses.
bool is_canonical_posting_element(std::string_view element);
// `list` with `element` (as posting_element gives it) appended.
// REQUIRES: canonical_posting_elements(list) holds.
std::string append_posting_element(std::string_view list, std::string_view element);

// Appends the scalar texts of `value`: nothing for null, "true"/"false", the
// JSON text of a number, a string itself, an array's elements in order, an
// object's values in ascending key order.
void collect_json_strings(const util::Json& value, std::vector<std::string>& out);

// The text a row contributes to a full-text index over `columns`: for a
// document that is not JSON, the whole document (invalid UTF-8 replaced);
// otherwise, column by column, the scalar texts of the whole document for
// `doc` (ASCII case ignored) or of that key of an object document (exact
// name), all joined with single spaces. A document that the JSON reader
// refuses only for bounds of its own (util/json_scan.h) is JSON here too and
// read by the grammar: however deep it nests, a number beyond a double's
// range gives its text as written and a lone surrogate escape U+FFFD.
std::string fts_index_text(std::string_view document, const std::vector<std::string>& columns);

}  // namespace nimbrook::facet::fts
