// Window functions: a SELECT without aggregates or GROUP BY whose select
// list holds ROW_NUMBER, RANK, DENSE_RANK, LAG or LEAD with an OVER clause.
//
// For each item that is itself a window call, the rows fall into partitions
// by their PARTITION BY texts joined with "|", each partition is ordered
// stably by the OVER clause's ORDER BY, and every member gets its value:
// its position (ROW_NUMBER), its rank with gaps (RANK) or without
// (DENSE_RANK) among peers, whose OVER ORDER BY texts joined with "|" are
// equal, or the first argument evaluated one row back (LAG) or ahead
// (LEAD); a second or third argument is not used. A window call inside a
// larger expression is not computed (it reads NULL). Any other window
// function fails with "unsupported window function: <NAME>".
//
// The output keeps the input order unless the statement has an ORDER BY,
// which is evaluated on the input rows (never on window results); LIMIT
// cuts; each row becomes one JSON object (`*` gives "pk" and "doc").
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// What the pass over the rows keeps per row lives in `memory`. With
// `workers` and many rows, the rows' keys are read, the partitions sorted
// and the output rows written side by side where the expressions read the
// row alone; the answer and the error returned are the same.
[[nodiscard]] Result<SqlResult> execute_window_select(
    std::span<const RowView> rows, const std::vector<SelectItem>& items,
    const std::optional<std::vector<OrderItem>>& order_by, std::optional<std::uint64_t> limit,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource(),
    util::WorkerPool* workers = nullptr);

}  // namespace nimbrook::sql
