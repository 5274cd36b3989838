// libFuzzer entry for the SQL front end: every input is a script that goes
// through the splitter, the tokenizer and the parser; every parsed statement
// through deep copy, debug text and the planner. Beyond crashes, leaks and
// hangs, it traps when a documented property breaks: failures are SqlParse,
// a copy renders like its source, debug text is one line of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/parser/ast.h"
#include "sql/parser/debug_text.h"
#include "sql/parser/parser.h"
#include "sql/parser/splitter.h"
#include "sql/parser/tokenizer.h"
#include "sql/planner/plan.h"
#include "util/utf8.h"

namespace {

using namespace nimbrook;
using namespace nimbrook::sql;

void check(bool property) {
  if (!property) __builtin_trap();
}

template <class T>
void check_failure_kind(const Result<T>& result) {
  if (!result) check(result.error().kind() == ErrorKind::SqlParse);
}

void exercise_statement(const Statement& statement) {
  const std::string text = debug_text(statement);
  check(text.find('\n') == std::string::npos && text.find('\r') == std::string::npos);
  check(util::is_valid_utf8(text));

  const Statement copy = statement;
  check(debug_text(copy) == text);

  const std::string plan = planner::explain_plan(statement);
  check(!plan.empty());
  if (std::optional<planner::PlanNode> node = planner::generate_plan(statement)) {
    check(node->cost() >= 0.0);
  }
  if (const auto* explain = statement.get_if<Statement::Explain>()) {
    check(!planner::explain_plan(*explain->statement).empty());
  }
}

void exercise_statement_text(std::string_view text) {
  auto tokens = tokenize_sql(text);
  check_failure_kind(tokens);
  auto statement = parse_sql(text);
  check_failure_kind(statement);
  if (statement) exercise_statement(*statement);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  auto pieces = split_sql_statements(script);
  check_failure_kind(pieces);
  if (pieces) {
    for (const std::string& piece : *pieces) {
      check(!piece.empty() && piece.find(';') != 0);
      exercise_statement_text(piece);
    }
  }
  // The whole script as one statement text, as a view's stored query is read.
  exercise_statement_text(script);
  return 0;
}
