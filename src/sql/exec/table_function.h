// The file table functions of FROM: read_csv('path'), read_json('path') and
// read_ndjson('path') turn a whole file into rows that a SELECT reads like
// those of a subquery. Each row's document is a compact JSON text with its
// object keys in ascending byte order; its pk is its number in the file:
//  - read_csv: a header record, then one row per record, numbered from 0
//    after the header (blank records are counted but give no row); each
//    field's value is inferred: empty or missing null, a decimal i64 an
//    integer, a finite float a number, true/false (any ASCII case) a
//    boolean, anything else (inf and NaN included) its text;
//  - read_json: one row per element of the top-level array, numbered from 0;
//  - read_ndjson: one row per line that is not blank, numbered by line from
//    0 (blank lines counted).
// The file is read whole before the first row is made; it must be a regular
// file of UTF-8 text. Errors are SqlExecution errors, except malformed JSON,
// which is the Json error of the reader.
#pragma once

#include <string_view>
#include <vector>

#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// The rows of table function `name` (upper-cased with the Unicode mapping
// and compared with READ_CSV, READ_JSON, READ_NDJSON and READ_PARQUET) over
// `args`, of which the first must be a string literal, the file path.
[[nodiscard]] Result<std::vector<VisibleRow>> execute_table_function(std::string_view name,
                                                                     const std::vector<Expr>& args);

}  // namespace nimbrook::sql
