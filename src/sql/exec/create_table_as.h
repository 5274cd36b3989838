// CREATE TABLE t AS SELECT ...: runs the SELECT through the dispatcher's
// `RunStatement` (in the same session),
// derives a legacy table definition from its first result row and stores
// every result row as a row of the new table.
//
// Columns: one per key of the first row when it is a JSON object, in
// ascending key order, typed BOOLEAN, REAL (any number) or TEXT (anything
// else); otherwise (no rows, a bare value) pk TEXT and doc JSON. The pk
// column is the first named pk or id (any ASCII case); without one the
// first column is the pk and its type reads "<type> (pk)". Row i is stored
// unchanged under the pk its pk-column entry gives (a string itself, a
// number as a typed INSERT renders it), else under "row_<i>"; rows with the
// same pk overwrite one another and each still counts. Entries the JSON
// reader would refuse keep distinct pks: a lone surrogate escape stands in
// the pk as its escape (\udxxx, lower-case hex), and a number beyond a
// double's range as its text.
//
// The table record is written first, then the rows in order, all through
// write_put; a failure leaves what was written before it. Nothing is added
// to full-text posting lists or time-series buckets.
#pragma once

#include "engine/database.h"
#include "error.h"
#include "sql/exec/nested_statement.h"
#include "sql/exec/session.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// Affected: no commit timestamp, "created table <t> with <n> row(s)", n.
// Fails with "table <t> already exists" before the SELECT runs, and with
// "CREATE TABLE AS requires a SELECT statement" when the query gives no rows
// result.
[[nodiscard]] Result<SqlResult> execute_create_table_as(engine::Database& db, SqlSession& session,
                                                        const Statement::CreateTableAs& create,
                                                        const RunStatement& run);

}  // namespace nimbrook::sql
