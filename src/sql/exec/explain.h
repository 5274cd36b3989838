// EXPLAIN and EXPLAIN ANALYZE: what the planner would do with a statement,
// and what running it really cost.
#pragma once

#include "engine/database.h"
#include "error.h"
#include "sql/exec/nested_statement.h"
#include "sql/exec/session.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// The planner's text of `inner` (never run). A SELECT of exactly `doc` from
// a table or view name, without JOIN, whose whole WHERE is pk = 'literal',
// gets one more line, the storage path of that point read:
//   Storage: shard_id=N bloom_hit=Some(true)|Some(false)|None
//            sstable_block=Some(N)|None commit_ts_used=N
// (one line). Its key is the literal's row key in the table the FROM name
// resolves to, read at the statement's own AS OF / VALID AT (a view's times
// when the statement has none; FOR clauses do not apply). Errors: those of
// resolving the name and of the storage read. Anything else reads nothing.
[[nodiscard]] Result<SqlResult> execute_explain(engine::Database& db, SqlSession& session,
                                                const Statement& inner);

// Runs `inner` through `run` (in the caller's session: its writes are
// committed, or staged inside a transaction) and reports, line by line:
//   execution_time_us=T rows_returned=N[ message=M| explain=E]
//   operations: reads=R writes=W bloom_negatives=B
//   plan_cost=C
// The operations line is the change of the database-wide counters over the
// run (concurrent work included; `writes` counts only writes taken by shard
// threads) and is left out when the counters cannot be read; plan_cost
// appears only for a statement the planner plans. An error of `inner` is
// returned unchanged.
[[nodiscard]] Result<SqlResult> execute_explain_analyze(engine::Database& db, Statement inner,
                                                        const RunStatement& run);

}  // namespace nimbrook::sql
