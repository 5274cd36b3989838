// The SQL door of the database: what `Database::sql` means. The storage
// facade knows nothing of SQL, so the entry lives here, beside the executor,
// and the Python module calls it with the open database.
#pragma once

#include <string_view>

#include "engine/database.h"
#include "error.h"
#include "sql/exec/question_answerer.h"
#include "sql/exec/sql_result.h"

namespace nimbrook::sql {

// Runs every statement of `text` in one session (see execute_sql) and
// returns the last statement's result, or the first error.
[[nodiscard]] Result<SqlResult> run_sql(engine::Database& db, std::string_view text);
// As above; ASK statements of the text call `answerer` (see
// question_answerer.h).
[[nodiscard]] Result<SqlResult> run_sql(engine::Database& db, std::string_view text,
                                        const QuestionAnswerer& answerer);

}  // namespace nimbrook::sql
