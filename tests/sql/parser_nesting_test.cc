// Deep input: the parser bounds the depth of the trees it builds (and its
// own recursion) and refuses deeper statements with one fixed message, so
// that nothing downstream recurses without bound.
#include <gtest/gtest.h>

#include <string>

#include "sql/parser/debug_text.h"
#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Builds a statement from `shape` nested `n` deep.
struct Shape {
  const char* name;
  std::string (*build)(int n);
};

const Shape kShapes[] = {
    {"parentheses", [](int n) { return "SELECT " + repeat("(", n) + "1" + repeat(")", n) + " FROM t"; }},
    {"NOT chain", [](int n) { return "SELECT " + repeat("NOT ", n) + "a FROM t"; }},
    {"addition chain", [](int n) { return "SELECT 1" + repeat(" + 1", n) + " FROM t"; }},
    {"OR chain", [](int n) { return "SELECT * FROM t WHERE a" + repeat(" OR a", n); }},
    {"multiplication chain", [](int n) { return "SELECT 2" + repeat(" * 2", n) + " FROM t"; }},
    {"function calls", [](int n) { return "SELECT " + repeat("f(", n) + "1" + repeat(")", n) + " FROM t"; }},
    {"CASE", [](int n) { return "SELECT " + repeat("CASE WHEN a THEN ", n) + "1" + repeat(" END", n) + " FROM t"; }},
    {"unary minus in parentheses", [](int n) { return "SELECT " + repeat("-(", n) + "1" + repeat(")", n) + " FROM t"; }},
    {"subqueries", [](int n) { return "SELECT * FROM " + repeat("(SELECT * FROM ", n) + "t" + repeat(") s", n); }},
    {"WITH bodies", [](int n) { return repeat("WITH x AS (", n) + "SELECT * FROM t" + repeat(") SELECT * FROM x", n); }},
    {"set-operation chain", [](int n) { return "SELECT a FROM t" + repeat(" UNION SELECT a FROM t", n); }},
    {"EXPLAIN chain", [](int n) { return repeat("EXPLAIN ", n) + "SELECT a FROM t"; }},
    {"IN lists", [](int n) { return "SELECT " + repeat("a IN (", n) + "1" + repeat(")", n) + " FROM t"; }},
    {"window arguments", [](int n) { return "SELECT " + repeat("f() OVER (ORDER BY ", n) + "1" + repeat(")", n) + " FROM t"; }},
};

TEST(ParserNesting, ModerateNestingOfEveryShapeParses) {
  for (const Shape& shape : kShapes) {
    Result<Statement> parsed = parse_sql(shape.build(100));
    EXPECT_TRUE(parsed.has_value()) << shape.name << ": " << parsed.error().to_string();
  }
}

TEST(ParserNesting, ExcessiveNestingOfEveryShapeFailsWithOneMessage) {
  for (const Shape& shape : kShapes) {
    for (int n : {300, 100000}) {
      Result<Statement> parsed = parse_sql(shape.build(n));
      ASSERT_FALSE(parsed.has_value()) << shape.name << " at " << n;
      EXPECT_EQ(parsed.error(), NimbrookError::sql_parse(std::string(kNestingTooDeep)))
          << shape.name << " at " << n;
    }
  }
}

// The limit is on the finished tree: Select + n NOTs + the column is n + 2
// levels, and a left-deep chain of n operators is n + 1 levels under the
// Select.
TEST(ParserNesting, TreesOfExactlyTheLimitAreAcceptedAndOneMoreLevelIsNot) {
  auto nots = [](int n) { return "SELECT " + repeat("NOT ", n) + "a FROM t"; };
  auto chain = [](int n) { return "SELECT * FROM t WHERE a" + repeat(" OR a", n); };
  EXPECT_TRUE(parse_sql(nots(kMaxNestingDepth - 2)).has_value());
  EXPECT_FALSE(parse_sql(nots(kMaxNestingDepth - 1)).has_value());
  EXPECT_TRUE(parse_sql(chain(kMaxNestingDepth - 2)).has_value());
  EXPECT_FALSE(parse_sql(chain(kMaxNestingDepth - 1)).has_value());
}

// Depth adds up across constructs: a subquery level plus an expression that
// alone would fit.
TEST(ParserNesting, DepthAddsUpAcrossSubqueriesAndExpressions) {
  std::string deep_expr = repeat("NOT ", 200) + "a";
  EXPECT_TRUE(parse_sql("SELECT " + deep_expr + " FROM t").has_value());
  std::string inner = "SELECT " + deep_expr + " FROM t";
  std::string nested = "SELECT * FROM " + repeat("(SELECT * FROM ", 60) + "(" + inner + ") s" +
                       repeat(") s", 60);
  Result<Statement> parsed = parse_sql(nested);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().detail(), kNestingTooDeep);
}

// A set operation puts its first operand one level down after it was read.
TEST(ParserNesting, SetOperationCountsTheLevelItAddsAboveItsFirstOperand) {
  auto query = [](int nots) { return "SELECT " + repeat("NOT ", nots) + "a FROM t"; };
  std::string fits = query(kMaxNestingDepth - 2);
  ASSERT_TRUE(parse_sql(fits).has_value());
  Result<Statement> parsed = parse_sql(fits + " UNION SELECT a FROM u");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().detail(), kNestingTooDeep);
  EXPECT_TRUE(parse_sql(query(kMaxNestingDepth - 3) + " UNION SELECT a FROM u").has_value());
}

// Trees at the limit can be rendered, copied, compared and destroyed.
TEST(ParserNesting, TreeAtTheLimitSurvivesDebugTextAndCopy) {
  Result<Statement> parsed = parse_sql("SELECT 1" + repeat(" + 1", kMaxNestingDepth - 2) + " FROM t");
  ASSERT_TRUE(parsed.has_value());
  Statement copy = *parsed;
  EXPECT_EQ(copy, *parsed);
  EXPECT_EQ(debug_text(copy), debug_text(*parsed));
}

}  // namespace
}  // namespace nimbrook::sql
