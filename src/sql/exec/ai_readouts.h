// The SQL read-outs of the records the AI side stores: the statement
// EXPLAIN AI '<key>' and the virtual tables ai_top_risks (the riskiest
// insights) and ai_cluster_summary (the members of one correlation cluster).
// All read through the facade at its defaults (latest state, any valid time,
// no limit), skip stored values that do not read as the expected record,
// write nothing and run on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "error.h"
#include "ledger/ai_records.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// The insights a key's "table/" row or the key itself has: a report with the
// current value (size, quick risk score, preview) and every insight in
// commit order. Fails only with the facade's errors.
[[nodiscard]] Result<SqlResult> execute_explain_ai(engine::Database& db, std::string_view key);

// Every insight, highest risk first (equal risks in key order), the first
// `limit` of them (10 without one), as rows with the keys cluster_id,
// insight_id, model, risk_score, source_key, summary and tags.
[[nodiscard]] Result<SqlResult> execute_ai_top_risks(engine::Database& db,
                                                     std::optional<std::uint64_t> limit);

// The cluster named by `WHERE cluster_id = '<id>'`: a summary row, then one
// row per member, highest risk first. No usable cluster id in `filter` is
// the error "ai_cluster_summary requires WHERE cluster_id = '<id>'".
[[nodiscard]] Result<SqlResult> execute_ai_cluster_summary(engine::Database& db,
                                                           const std::optional<Expr>& filter);

// Appends the lines EXPLAIN AI shows for one insight.
void format_insight(std::string& report, const ai::AiInsight& insight);

// The cluster id a WHERE clause names: `cluster_id = 'text'` (either side,
// the column in any ASCII case), or what the left, else the right, side of
// an AND names. Nothing for any other expression.
std::optional<std::string> extract_string_eq(const Expr& filter);

}  // namespace nimbrook::sql
