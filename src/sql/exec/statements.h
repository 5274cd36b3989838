// The statement handlers that execute_stmt dispatches to, one per statement
// kind: transactions (transaction_statements.cc), schema statements
// (schema_statements.cc, schema_drop_statements.cc) and write statements
// (write_statements.cc, insert_statements.cc). Each runs on the caller's
// thread in the given session and returns the statement's SqlResult.
#pragma once

#include <string>
#include <string_view>

#include "engine/database.h"
#include "error.h"
#include "sql/eval/sql_value.h"
#include "sql/exec/session.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

using Db = engine::Database;

Result<SqlResult> execute_begin(SqlSession& session);
Result<SqlResult> execute_commit(Db& db, SqlSession& session);
Result<SqlResult> execute_rollback(SqlSession& session);

Result<SqlResult> execute_create_table(Db& db, SqlSession& s, const Statement::CreateTable& st);
Result<SqlResult> execute_create_view(Db& db, SqlSession& s, const Statement::CreateView& st);
Result<SqlResult> execute_create_index(Db& db, SqlSession& s, const Statement::CreateIndex& st);
Result<SqlResult> execute_create_fulltext_index(Db& db, SqlSession& s,
                                                const Statement::CreateFulltextIndex& st);
Result<SqlResult> execute_drop_fulltext_index(Db& db, SqlSession& s,
                                              const Statement::DropFulltextIndex& st);
Result<SqlResult> execute_create_timeseries_table(Db& db, SqlSession& s,
                                                  const Statement::CreateTimeseriesTable& st);
Result<SqlResult> execute_alter_add_column(Db& db, SqlSession& s,
                                           const Statement::AlterTableAddColumn& st);
Result<SqlResult> execute_drop_table(Db& db, SqlSession& s, const Statement::DropTable& st);
Result<SqlResult> execute_drop_view(Db& db, SqlSession& s, const Statement::DropView& st);
Result<SqlResult> execute_drop_index(Db& db, SqlSession& s, const Statement::DropIndex& st);
Result<SqlResult> execute_show_tables(Db& db, SqlSession& s);
Result<SqlResult> execute_describe(Db& db, SqlSession& s, const Statement::Describe& st);

Result<SqlResult> execute_insert(Db& db, SqlSession& s, const Statement::Insert& st);
Result<SqlResult> execute_insert_typed(Db& db, SqlSession& s, const Statement::InsertTyped& st);
Result<SqlResult> execute_insert_returning(Db& db, SqlSession& s,
                                           const Statement::InsertReturning& st);
Result<SqlResult> execute_update(Db& db, SqlSession& s, const Statement::Update& st);
// Refuses SET doc = e beside other assignments, before any row is read.
[[nodiscard]] Status check_update_assignments(const Statement::Update& st);
Result<SqlResult> execute_delete(Db& db, SqlSession& s, const Statement::Delete& st);

}  // namespace nimbrook::sql
