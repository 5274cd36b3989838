// Conversion between stored JSON values and SQL values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "sql/eval/sql_value.h"
#include "sql/parser/parser.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

// Row texts wrap a stored document (at most util::kJsonMaxDepth deep) one
// level per query level: `SELECT *` and `SELECT pk, doc` put it under "doc",
// and a CTE or FROM subquery hands its rows on as the documents of the query
// around it, which may wrap them again. A statement nests at most
// kMaxNestingDepth query levels below its own, so rows are read back with
// this bound and a stored document comes back whole through every wrapper.
inline constexpr std::size_t kMaxRowJsonDepth = util::kJsonMaxDepth + kMaxNestingDepth + 1;

// A row document or a row text (generic document semantics: a repeated key
// keeps its last value), nested at most kMaxRowJsonDepth deep.
[[nodiscard]] Result<util::Json> parse_row_json(std::string_view text);

// null -> Null; a boolean -> Bool; any number -> Number (64-bit integers
// become the nearest float); a string -> Text; an array or object -> Text of
// its compact JSON form with object keys in ascending byte order.
SqlValue json_value_to_sql(const util::Json& value);

// Null -> null; Bool -> boolean; a finite Number -> a JSON float (written in
// its shortest round-trip form, 3 as 3.0); NaN and the infinities -> null;
// Text -> string.
util::Json sql_value_to_json(const SqlValue& value);
// Appends the compact text of sql_value_to_json(value) to `out`, without
// building the DOM value (text is written as it is, not checked for UTF-8).
void append_sql_value_json(std::string& out, const SqlValue& value);

// The value reached from `root` by taking, step by step, the member of an
// object under each path element (exact match): `json_value_to_sql` of it,
// or Null when a step meets anything but an object (arrays are never
// indexed) or a missing key. An empty path gives `root` itself.
SqlValue json_path_value(const util::Json& root, const std::vector<std::string>& path);

}  // namespace nimbrook::sql
