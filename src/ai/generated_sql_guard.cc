/*
 * Refuses generated SQL that touches files or asks the model again. It splits the text into
 * statements, parses each one and walks the parsed tree recursively. The first parse error or
 * refused construct ends the whole check.
 */
#include "ai/generated_sql_guard.h"

#include <array>
#include <string>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/parser.h"
#include "sql/parser/splitter.h"
#include "util/unicode.h"

namespace nimbrook::ai {

namespace {

using sql::Statement;

// Matched the way the executor matches them: the name upper-cased with the
// full Unicode mapping, so "read_cſv" is READ_CSV too.
constexpr std::array<std::string_view, 4> kFileTableFunctions = {"READ_CSV", "READ_JSON",
                                                                 "READ_NDJSON", "READ_PARQUET"};

bool is_file_table_function(std::string_view name) {
  // The name is upper-cased before an exact comparison with the upper-case table, so any mix of
  // case matches the same entry.
  const std::string upper = util::to_upper(name);
  for (std::string_view file_fn : kFileTableFunctions) {
    if (upper == file_fn) return true;
  }
  return false;
}

NimbrookError refused(std::string kind) {
  return NimbrookError::llm("generated SQL not allowed: " + std::move(kind));
}

// Walks the statement and every statement nested in it. The parser bounds
// the nesting depth, so the recursion is bounded too.
Status check_statement(const Statement& stmt) {
  // The refused kinds are tested before any descent, so a top-level COPY or ASK fails without
  // walking further.
  if (stmt.is<Statement::CopyTo>()) return fail(refused("COPY TO"));
  if (stmt.is<Statement::CopyFrom>()) return fail(refused("COPY FROM"));
  if (stmt.is<Statement::Ask>()) return fail(refused("ASK"));
  if (const auto* select = stmt.get_if<Statement::Select>()) {
    for (const sql::CteClause& cte : select->ctes) NB_TRY(check_statement(*cte.query));
    // A FROM subquery is checked as a statement in its own right, so a file function one level
    // down is still refused.
    if (const auto* sub = select->from.get_if<sql::TableRef::Subquery>()) {
      NB_TRY(check_statement(*sub->query));
    }
    if (const auto* fn = select->from.get_if<sql::TableRef::TableFunction>()) {
      if (is_file_table_function(fn->name)) return fail(refused("table function " + fn->name));
    }
  } else if (const auto* set_op = stmt.get_if<Statement::SetOp>()) {
    NB_TRY(check_statement(*set_op->left));
    NB_TRY(check_statement(*set_op->right));
  } else if (const auto* ctas = stmt.get_if<Statement::CreateTableAs>()) {
    NB_TRY(check_statement(*ctas->query));
  } else if (const auto* explain = stmt.get_if<Statement::Explain>()) {
    NB_TRY(check_statement(*explain->statement));
  } else if (const auto* analyze = stmt.get_if<Statement::ExplainAnalyze>()) {
    NB_TRY(check_statement(*analyze->statement));
  }
  return {};
}

}  // namespace

Status check_generated_sql(std::string_view sql) {
  // Each statement of a multi-statement answer is checked on its own: for "SELECT 1; COPY t TO
  // 'f'" the first passes and the second fails with "COPY TO".
  const std::vector<std::string> texts = NB_TRY(sql::split_sql_statements(sql));
  for (const std::string& text : texts) {
    const Statement stmt = NB_TRY(sql::parse_sql(text));
    NB_TRY(check_statement(stmt));
  }
  return {};
}

}  // namespace nimbrook::ai
