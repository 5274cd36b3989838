// ANALYZE: statistics of one table, stored as a `TableStats` record under
// "__meta/stats/" + table. Nothing in the system reads the record back.
//
// The record is compact JSON with its keys in field order:
//   {"row_count":N,"approx_byte_size":N,"avg_row_bytes":N,
//    "last_updated_ms":N,"columns":[ColumnStatistics...]}
//   ColumnStatistics: {"name":"c","distinct_count":N,"null_count":N,
//    "min_value":"t"|null,"max_value":"t"|null,"top_values":[["t",N],...]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/catalog.h"
#include "sql/exec/session.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// At most this many entries in `top_values`.
inline constexpr std::size_t kTopValues = 10;

struct ColumnStatistics {
  std::string name;
  std::uint64_t distinct_count = 0;
  std::uint64_t null_count = 0;
  std::optional<std::string> min_value;  // by byte comparison
  std::optional<std::string> max_value;
  std::vector<std::pair<std::string, std::uint64_t>> top_values;  // count descending
  friend bool operator==(const ColumnStatistics&, const ColumnStatistics&) = default;
};

struct TableStats {
  std::uint64_t row_count = 0;
  std::uint64_t approx_byte_size = 0;  // documents only, pks not counted
  std::uint64_t avg_row_bytes = 0;     // truncated; 0 for an empty table
  std::uint64_t last_updated_ms = 0;   // wall clock since 1970 UTC
  std::vector<ColumnStatistics> columns;
  friend bool operator==(const TableStats&, const TableStats&) = default;
};

// One entry per column of `columns`, in order. A row's value text of column
// C is its pk when C equals `pk_column` ignoring ASCII case; otherwise the
// member C (exact case) of its document read as a JSON object: a string's
// text, null for JSON null, the compact JSON text of anything else (objects
// with sorted keys); a missing member or a document that is no object gives
// null. A document that the JSON reader refuses only for bounds of its own
// (util/json_scan.h) is read by the grammar like any other: a number beyond
// a double's range gives its text as written, a lone surrogate escape
// U+FFFD in a string's text and its escape inside a compact text. Entries
// of equal count in `top_values` are in byte order of text.
std::vector<ColumnStatistics> collect_column_statistics(
    const std::vector<VisibleRow>& rows, const std::vector<TableColumnMetadata>& columns,
    std::string_view pk_column);

// The record's stored form.
std::string encode_table_stats(const TableStats& stats);

// ANALYZE table: checks the name, loads the schema, counts the live rows as
// the session sees them (staged rows included) and writes the record with
// Database::put directly: never staged, so ROLLBACK does not undo it.
// Column statistics are kept for typed and time-series tables only.
// Returns Affected with the put's timestamp, row_count as rows_affected and
// "ANALYZE t: N rows, ~B bytes[, K column stats]".
[[nodiscard]] Result<SqlResult> execute_analyze(engine::Database& db, SqlSession& session,
                                                const Statement::Analyze& st);

}  // namespace nimbrook::sql
