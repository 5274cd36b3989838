// Deep input: nested constructs are refused past kMaxNestingDepth levels with
// one fixed message, while a run of one operator is no nesting at all and
// may be as long as generated queries make it. Nothing downstream of the
// parser recurses once per link of such a run.
#include <gtest/gtest.h>

#include <string>

#include "small_stack.h"
#include "sql/parser/debug_text.h"
#include "sql/parser/expr_classify.h"
#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A statement with `n` levels of one nesting construct.
struct Shape {
  const char* name;
  std::string (*build)(int n);
};

const Shape kNestingShapes[] = {
    {"parentheses", [](int n) { return "SELECT " + repeat("(", n) + "1" + repeat(")", n) + " FROM t"; }},
    {"NOT chain", [](int n) { return "SELECT " + repeat("NOT ", n) + "a FROM t"; }},
    {"function calls", [](int n) { return "SELECT " + repeat("f(", n) + "1" + repeat(")", n) + " FROM t"; }},
    {"CASE", [](int n) { return "SELECT " + repeat("CASE WHEN a THEN ", n) + "1" + repeat(" END", n) + " FROM t"; }},
    {"CAST", [](int n) { return "SELECT " + repeat("CAST(", n) + "1" + repeat(" AS INT)", n) + " FROM t"; }},
    {"MATCH", [](int n) { return "SELECT * FROM t WHERE " + repeat("MATCH(", n) + "1" + repeat(")", n); }},
    {"unary minus in parentheses", [](int n) { return "SELECT " + repeat("-(", n) + "1" + repeat(")", n) + " FROM t"; }},
    {"IN lists", [](int n) { return "SELECT " + repeat("a IN (", n) + "1" + repeat(")", n) + " FROM t"; }},
    {"window arguments", [](int n) { return "SELECT " + repeat("f() OVER (ORDER BY ", n) + "1" + repeat(")", n) + " FROM t"; }},
    {"subqueries", [](int n) { return "SELECT * FROM " + repeat("(SELECT * FROM ", n) + "t" + repeat(") s", n); }},
    {"WITH bodies", [](int n) { return repeat("WITH x AS (", n) + "SELECT * FROM t" + repeat(") SELECT * FROM x", n); }},
    {"set-operation chain", [](int n) { return "SELECT a FROM t" + repeat(" UNION SELECT a FROM t", n); }},
    {"EXPLAIN chain", [](int n) { return repeat("EXPLAIN ", n) + "SELECT a FROM t"; }},
};

TEST(ParserNesting, EachShapeNestsExactlyToTheLimitAndOneLevelMoreFails) {
  for (const Shape& shape : kNestingShapes) {
    Result<Statement> at_limit = parse_sql(shape.build(kMaxNestingDepth));
    EXPECT_TRUE(at_limit.has_value()) << shape.name << ": " << at_limit.error().to_string();
    for (int n : {kMaxNestingDepth + 1, 100000}) {
      Result<Statement> parsed = parse_sql(shape.build(n));
      ASSERT_FALSE(parsed.has_value()) << shape.name << " at " << n;
      EXPECT_EQ(parsed.error(), NimbrookError::sql_parse(std::string(kNestingTooDeep)))
          << shape.name << " at " << n;
    }
  }
}

TEST(ParserNesting, LevelsAddUpAcrossConstructs) {
  auto nested = [](int subqueries, int parentheses) {
    return "SELECT * FROM " + repeat("(SELECT * FROM ", subqueries) + "(SELECT " +
           repeat("(", parentheses) + "a" + repeat(")", parentheses) + " FROM t) s" +
           repeat(") s", subqueries);
  };
  EXPECT_TRUE(parse_sql(nested(99, kMaxNestingDepth - 100)).has_value());
  Result<Statement> parsed = parse_sql(nested(99, kMaxNestingDepth - 99));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().detail(), kNestingTooDeep);
}

// Runs of one precedence level as generated queries write them, each far
// longer than the nesting limit.
const Shape kFlatRuns[] = {
    {"OR of comparisons", [](int n) { return "SELECT * FROM t WHERE pk = '0'" + repeat(" OR pk = '1'", n); }},
    {"AND of comparisons", [](int n) { return "SELECT * FROM t WHERE a > 0" + repeat(" AND a > 1", n); }},
    {"sum", [](int n) { return "SELECT 1" + repeat(" + 1", n) + " AS s FROM t"; }},
    {"sums and differences", [](int n) { return "SELECT 1" + repeat(" + 2 - 1", n) + " AS s FROM t"; }},
    {"product", [](int n) { return "SELECT 1" + repeat(" * 1", n) + " AS p FROM t"; }},
    {"IN list", [](int n) { return "SELECT * FROM t WHERE a IN (0" + repeat(", 1", n) + ")"; }},
    {"select list", [](int n) { return "SELECT a" + repeat(", a", n) + " FROM t"; }},
    {"OR inside parentheses inside an AND run",
     [](int n) { return "SELECT * FROM t WHERE (a = 1" + repeat(" OR a = 2", n) + ")" + repeat(" AND b", n); }},
};

// Parsed and destroyed on a small stack: neither recurses per link.
TEST(ParserNesting, RunsOfOneOperatorAreNoNestingHoweverLong) {
  run_on_small_stack([] {
    for (const Shape& shape : kFlatRuns) {
      Result<Statement> parsed = parse_sql(shape.build(10000));
      EXPECT_TRUE(parsed.has_value()) << shape.name << ": " << parsed.error().to_string();
    }
  });
}

// A run of 10,000 links is copied, compared, rendered and searched on a small
// stack, where recursing once per link would crash.
TEST(ParserNesting, LongRunsAreCopiedComparedRenderedAndSearchedInALoop) {
  run_on_small_stack([] {
    const int links = 10000;
    Result<Statement> parsed = parse_sql("SELECT * FROM t WHERE a = 0" + repeat(" OR a = 1", links));
    ASSERT_TRUE(parsed.has_value());
    const Expr& filter = *parsed->as<Statement::Select>().filter;

    Statement copy = *parsed;
    EXPECT_EQ(copy, *parsed);
    Result<Statement> other = parse_sql("SELECT * FROM t WHERE a = 0" + repeat(" OR a = 1", links - 1) +
                                        " OR a = 2");
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, *parsed);

    const std::string link = "BinOp { left: Column(\"a\"), op: Eq, right: NumberLit(1.0) }";
    const std::string text = debug_text(filter);
    EXPECT_TRUE(text.starts_with(repeat("BinOp { left: ", links + 1) + "Column(\"a\"), op: Eq"));
    EXPECT_TRUE(text.ends_with(", op: Or, right: " + link + " }")) << text.substr(text.size() - 200);
    EXPECT_EQ(debug_text(copy), debug_text(*parsed));

    EXPECT_FALSE(expr_contains_aggregate(filter));
    Result<Statement> with_aggregate =
        parse_sql("SELECT a" + repeat(" + a", links) + " + SUM(a) AS s FROM t");
    ASSERT_TRUE(with_aggregate.has_value());
    const auto& item = with_aggregate->as<Statement::Select>().items.at(0);
    EXPECT_TRUE(expr_contains_aggregate(item.get_if<SelectItem::ExprItem>()->expr));
  });
}

// The worst tree the limit allows: every level stacks the operator ladder
// (OR, AND, NOT LIKE, +, *, unary minus) before its parentheses open the next
// one, so the tree is several times deeper than the nesting count.
TEST(ParserNesting, TheDeepestLadderSurvivesCopyAndDebugText) {
  const int levels = kMaxNestingDepth;  // one pair of parentheses each
  const std::string sql = "SELECT " + repeat("0 OR 1 AND 'z' NOT LIKE 1 + 2 * -(", levels) + "1" +
                          repeat(")", levels) + " FROM t";
  Result<Statement> parsed = parse_sql(sql);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  Statement copy = *parsed;
  EXPECT_EQ(copy, *parsed);
  EXPECT_EQ(debug_text(copy), debug_text(*parsed));
}

}  // namespace
}  // namespace nimbrook::sql
