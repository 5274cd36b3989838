// The grammar as tables of SQL text and expected outcome. The case files in
// tests/sql/cases hold pairs of lines:
//   sql: <statement text>            or   expr: <expression>
//   tree: <debug text of the result> or   error: <exact SqlParse message>
// An `expr:` case parses `SELECT <expression> FROM t` and compares the debug
// text of the item's expression. Blank lines and lines starting with '#' are
// skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sql/parser/debug_text.h"
#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

struct ParseCase {
  int line = 0;
  bool is_expr = false;
  std::string input;
  bool expects_error = false;
  std::string expected;
};

bool take_prefix(std::string& line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return false;
  line.erase(0, prefix.size());
  return true;
}

std::vector<ParseCase> load_cases(const std::string& name) {
  std::string path = std::string(NIMBROOK_SOURCE_DIR) + "/tests/sql/cases/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::vector<ParseCase> cases;
  std::string line;
  int number = 0;
  bool open = false;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line == "sql:") line = "sql: ";  // an empty statement text
    if (line.starts_with("sql: ") || line.starts_with("expr: ")) {
      EXPECT_FALSE(open) << name << ":" << number << ": previous case has no expectation";
      ParseCase c;
      c.line = number;
      c.is_expr = take_prefix(line, "expr: ");
      if (!c.is_expr) take_prefix(line, "sql: ");
      c.input = line;
      cases.push_back(c);
      open = true;
    } else if (line.starts_with("tree: ") || line.starts_with("error: ")) {
      EXPECT_TRUE(open) << name << ":" << number << ": expectation without a case";
      if (!open) continue;
      ParseCase& c = cases.back();
      c.expects_error = take_prefix(line, "error: ");
      if (!c.expects_error) take_prefix(line, "tree: ");
      c.expected = line;
      open = false;
    } else {
      ADD_FAILURE() << name << ":" << number << ": unreadable line: " << line;
    }
  }
  EXPECT_FALSE(open) << name << ": the last case has no expectation";
  EXPECT_FALSE(cases.empty()) << name;
  return cases;
}

// The debug text of the parse, or "error: " and the message.
std::string outcome(const ParseCase& c) {
  std::string sql = c.is_expr ? "SELECT " + c.input + " FROM t" : c.input;
  Result<Statement> parsed = parse_sql(sql);
  if (!parsed) {
    if (parsed.error().kind() != ErrorKind::SqlParse) return "wrong error kind: " + parsed.error().to_string();
    return "error: " + parsed.error().detail();
  }
  if (!c.is_expr) return debug_text(*parsed);
  const auto* select = parsed->get_if<Statement::Select>();
  if (select == nullptr || select->items.size() != 1) return "not a one-item SELECT: " + debug_text(*parsed);
  const auto* item = select->items[0].get_if<SelectItem::ExprItem>();
  if (item == nullptr) return "not an expression item: " + debug_text(*parsed);
  return debug_text(item->expr);
}

void run_case_file(const std::string& name) {
  for (const ParseCase& c : load_cases(name)) {
    std::string expected = c.expects_error ? "error: " + c.expected : c.expected;
    EXPECT_EQ(outcome(c), expected) << name << ":" << c.line << ": " << c.input;
  }
}

TEST(Parser, StatementCasesParseAsListed) { run_case_file("statements.txt"); }
TEST(Parser, SelectCasesParseAsListed) { run_case_file("select.txt"); }
TEST(Parser, ExpressionCasesParseAsListed) { run_case_file("expressions.txt"); }

}  // namespace
}  // namespace nimbrook::sql
