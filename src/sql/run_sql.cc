/*
 * Both run_sql forms forward unchanged to execute_sql, and the second also passes the answerer
 * along.
 */
#include "sql/run_sql.h"

#include "sql/exec/executor.h"

namespace nimbrook::sql {

Result<SqlResult> run_sql(engine::Database& db, std::string_view text) {
  return execute_sql(db, text);
}

Result<SqlResult> run_sql(engine::Database& db, std::string_view text,
                          const QuestionAnswerer& answerer) {
  return execute_sql(db, text, answerer);
}

}  // namespace nimbrook::sql
