// BEGIN, COMMIT and ROLLBACK: the transaction flag of the session and its
// staged writes.
#include <cstdint>
#include <optional>
#include <string>

#include "sql/exec/statements.h"

namespace nimbrook::sql {

Result<SqlResult> execute_begin(SqlSession& session) {
  if (session.in_transaction) {
    return fail(NimbrookError::sql_execution("nested BEGIN is not supported"));
  }
  session.in_transaction = true;
  return SqlResult::Affected{std::nullopt, "BEGIN", 0};
}

Result<SqlResult> execute_commit(engine::Database& db, SqlSession& session) {
  if (!session.in_transaction) {
    return fail(NimbrookError::sql_execution("COMMIT requires an active transaction"));
  }
  const std::uint64_t n = session.staged.size();
  std::optional<std::uint64_t> last_ts;
  while (!session.staged.empty()) {
    last_ts = NB_TRY(apply_oldest_staged(db, session.staged));
  }
  session.in_transaction = false;
  return SqlResult::Affected{last_ts, "COMMIT (" + std::to_string(n) + " writes)", n};
}

Result<SqlResult> execute_rollback(SqlSession& session) {
  if (!session.in_transaction) {
    return fail(NimbrookError::sql_execution("ROLLBACK requires an active transaction"));
  }
  const std::uint64_t n = session.staged.size();
  session.staged.clear();
  session.in_transaction = false;
  return SqlResult::Affected{std::nullopt,
                             "ROLLBACK (" + std::to_string(n) + " staged writes discarded)", n};
}

}  // namespace nimbrook::sql
