// The check every generated statement passes before it runs. Generated SQL
// runs with the caller's rights, but it must never touch files or ask the
// model again: COPY TO, COPY FROM, the file table functions (read_csv,
// read_json, read_ndjson, read_parquet) and ASK are refused wherever they occur in the
// parsed tree (CTEs, FROM subqueries, set operations, CREATE TABLE AS,
// EXPLAIN, and EXPLAIN ANALYZE, which runs its statement).
#pragma once

#include <string_view>

#include "error.h"

namespace nimbrook::ai {

// Splits and parses `sql` (parse errors are returned as they are) and fails
// with Llm "generated SQL not allowed: <kind>" for the first refused
// construct: "COPY TO", "COPY FROM", "ASK", or "table function <name>".
[[nodiscard]] Status check_generated_sql(std::string_view sql);

}  // namespace nimbrook::ai
