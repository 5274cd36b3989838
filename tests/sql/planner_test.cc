/*
 * Checks the planner's EXPLAIN text, its choice of operators, its selectivity estimates and its
 * number formatting. Most tests parse SQL, then compare either the whole explain_plan text or a
 * single node line picked out by node_line. The selectivity cases call estimate_selectivity
 * directly on the parsed WHERE expression. Two tests build expressions or statements by hand,
 * where the parser is not involved. format_fixed is tested separately on values whose binary form
 * lies just above, just below or exactly on a rounding tie.
 */
#include "sql/planner/plan.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/parser/debug_text.h"
#include "sql/parser/parser.h"
#include "util/utf8.h"

namespace nimbrook::sql::planner {
namespace {

// A parse failure is recorded as a test failure, and a default Statement is returned so the
// calling test can go on with its remaining cases.
Statement parse(std::string_view sql) {
  auto statement = parse_sql(sql);
  EXPECT_TRUE(statement) << sql << ": " << statement.error().to_string();
  return statement ? std::move(*statement) : Statement();
}

struct PlanCase {
  std::string_view sql;
  std::string_view text;  // the whole EXPLAIN text
};

TEST(Planner, ExplainsQueriesExactly) {
  // Nodes are indented two more spaces per level under their parent. Statements the planner cannot
  // handle, such as SHOW TABLES or a table function, yield "No plan available for: " followed by
  // the statement's debug text. A pk equality works with the literal on either side and with any
  // case of the column name.
  const PlanCase cases[] = {
      {"SELECT name FROM users WHERE age > 30 ORDER BY name LIMIT 10",
       "Query Plan:\n"
       "  Project cols=1\n"
       "    Limit n=10\n"
       "      Sort keys=1 cost=20931.6\n"
       "        Filter sel=0.33 pred=[BinOp { left: Column(\"age\"), op: Gt, right: NumberLit(30.0) }]\n"
       "          FullScan table=users est_rows=1000 cost=1000.0\n"
       "Estimated cost: 20931.6"},
      {"SELECT doc FROM t WHERE pk = 'a'",
       "Query Plan:\n  Project cols=1\n    PointLookup table=t pk=a cost=1.0\nEstimated cost: 1.0"},
      {"SELECT doc FROM t WHERE 'a' = PK",
       "Query Plan:\n  Project cols=1\n    PointLookup table=t pk=a cost=1.0\nEstimated cost: 1.0"},
      {"SELECT * FROM t",
       "Query Plan:\n  Project cols=1\n    FullScan table=t est_rows=1000 cost=1000.0\n"
       "Estimated cost: 1000.0"},
      {"SELECT COUNT(*) FROM t GROUP BY a, b",
       "Query Plan:\n  Project cols=1\n    Aggregate groups=2 aggs=1\n"
       "      FullScan table=t est_rows=1000 cost=1000.0\nEstimated cost: 1100.0"},
      {"SELECT * FROM a JOIN b ON a.id = b.id",
       "Query Plan:\n  Project cols=1\n    HashJoin type=Inner cost=2500.0\n"
       "      FullScan table=a est_rows=1000 cost=1000.0\n"
       "      FullScan table=b est_rows=1000 cost=1000.0\nEstimated cost: 2500.0"},
      {"SELECT a, b FROM a CROSS JOIN b ORDER BY a DESC, b",
       "Query Plan:\n  Project cols=2\n    Sort keys=2 cost=519931.6\n"
       "      NestedLoopJoin type=Cross cost=500000.0\n"
       "        FullScan table=a est_rows=1000 cost=1000.0\n"
       "        FullScan table=b est_rows=1000 cost=1000.0\nEstimated cost: 519931.6"},
      {"SELECT SUM(x) + 1, MAX(y) FROM t WHERE pk = 'k' LIMIT 3",
       "Query Plan:\n  Project cols=2\n    Limit n=3\n      Aggregate groups=0 aggs=1\n"
       "        PointLookup table=t pk=k cost=1.0\nEstimated cost: 1.1"},
      {"SHOW TABLES", "No plan available for: ShowTables"},
      {"SELECT * FROM read_csv('f.csv')",
       "No plan available for: Select { ctes: [], from: TableFunction { name: \"read_csv\", "
       "args: [StringLit(\"f.csv\")], alias: None }, items: [AllColumns], join: None, filter: None, "
       "as_of: None, valid_at: None, temporal: [], group_by: None, having: None, order_by: None, "
       "limit: None }"},
  };
  for (const PlanCase& c : cases) EXPECT_EQ(explain_plan(parse(c.sql)), c.text) << c.sql;
}

// The first node line below "Query Plan:" and "Project": enough to check one
// operator's text in many rows.
std::string node_line(std::string_view sql, int line) {
  const std::string text = explain_plan(parse(sql));
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = text.find('\n', start) + 1;
  const std::size_t end = text.find('\n', start);
  std::string out = text.substr(start, end - start);
  // Strips the indentation, so rows can state the node text without counting spaces.
  return out.substr(out.find_first_not_of(' '));
}

TEST(Planner, ChoosesOperatorsFromTheQueryShape) {
  // Only top-level aggregate calls are counted, so ABS(SUM(a)) reports aggs=0 and a window rank()
  // is not counted. An equality join condition gives a HashJoin, but one that also has an extra
  // AND conjunct falls back to a nested loop. Point lookups need a pk equality alone with a text
  // literal: pk = 1 and pk = 'a' AND x = 1 produce a Filter instead. In that case 0.001 * 0.1 =
  // 0.0001 is printed as sel=0.00.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // (query, the line right below Project)
      {"SELECT a FROM t GROUP BY a", "Aggregate groups=1 aggs=0"},
      {"SELECT a, count(b), Sum(c), rank() OVER (ORDER BY a) FROM t", "Aggregate groups=0 aggs=2"},
      {"SELECT ABS(SUM(a)) FROM t", "Aggregate groups=0 aggs=0"},
      {"SELECT rank() OVER (ORDER BY a) FROM t", "FullScan table=t est_rows=1000 cost=1000.0"},
      {"SELECT * FROM a JOIN b ON a.x > b.y", "NestedLoopJoin type=Inner cost=500000.0"},
      {"SELECT * FROM a LEFT JOIN b", "NestedLoopJoin type=Left cost=500000.0"},
      {"SELECT * FROM a RIGHT OUTER JOIN b ON pk", "HashJoin type=Right cost=2500.0"},
      {"SELECT * FROM a JOIN b ON a.id = b.id AND a.x = 1", "NestedLoopJoin type=Inner cost=500000.0"},
      {"SELECT * FROM t WHERE pk = 'a' AND x = 1",
       "Filter sel=0.00 pred=[BinOp { left: BinOp { left: Column(\"pk\"), op: Eq, right: "
       "StringLit(\"a\") }, op: A]"},
      {"SELECT * FROM t WHERE pk = 1", "Filter sel=0.00 pred=[BinOp { left: Column(\"pk\"), op: Eq, "
                                      "right: NumberLit(1.0) }]"},
      {"WITH c AS (SELECT * FROM u) SELECT * FROM t FOR SYSTEM_TIME ALL AS OF 5 VALID AT 6",
       "FullScan table=t est_rows=1000 cost=1000.0"},
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) > 1", "Aggregate groups=1 aggs=0"},
  };
  for (const auto& [sql, line] : cases) EXPECT_EQ(node_line(sql, 2), line) << sql;
}

TEST(Planner, CutsLongPredicatesAtTheirEightiethCharacter) {
  // 'é' and '日' are single characters of two and three bytes.
  const std::string sql = "SELECT * FROM t WHERE name = 'ééééééééééééé日日日日日日日日日日日日日日日日日日日日'";
  const Statement statement = parse(sql);
  const std::string full = debug_text(*statement.as<Statement::Select>().filter);
  const std::string line = node_line(sql, 2);
  // The equality a name = literal predicate is estimated at 0.1, printed here as 0.10.
  const std::string prefix = "Filter sel=0.10 pred=[";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix);
  const std::string pred = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  EXPECT_EQ(line.back(), ']');
  // The cut is made at 80 characters, not bytes. The last kept character is the three-byte '日', so
  // the cut never splits a multi-byte character, and the kept text is an exact prefix of the full
  // debug text.
  EXPECT_EQ(util::utf8_char_count(pred), 80u);
  EXPECT_EQ(full.substr(0, pred.size()), pred);
  EXPECT_EQ(pred.substr(pred.size() - 3), "日");
}

struct SelectivityCase {
  std::string_view where;
  double selectivity;
};

TEST(Planner, EstimatesSelectivityByExpressionKind) {
  // IN counts 0.1 per item, capped at 1.0: twelve items give 1.2, which becomes 1.0, so the NOT IN
  // form gives 0. The 0.001 estimate holds only when pk is on the left of the equality; 'x' = pk
  // gets the plain equality figure. AND multiplies the two sides, and OR combines them as p + q -
  // p*q. NOT gives 1 - p. Expressions that are not comparisons get 0.5.
  const SelectivityCase cases[] = {
      {"a IS NULL", 0.05},
      {"a IS NOT NULL", 0.95},
      {"a BETWEEN 1 AND 2", 0.25},
      {"a NOT BETWEEN 1 AND 2", 0.75},
      {"a IN (1, 2, 3)", 0.1 * 3},
      {"a NOT IN (1, 2, 3)", 1.0 - 0.1 * 3},
      {"a IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)", 1.0},
      {"a NOT IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)", 0.0},
      {"Pk = 'x'", 0.001},
      {"pk = 3", 0.001},
      {"pk = a", 0.1},
      {"'x' = pk", 0.1},
      {"a = 1", 0.1},
      {"a < 1", 0.33},
      {"a >= 1", 0.33},
      {"a != 1", 0.5},
      {"a LIKE 'x%'", 0.25},
      {"a ILIKE 'x%'", 0.25},
      {"a NOT LIKE 'x%'", 0.75},
      {"a = 1 AND b < 2", 0.1 * 0.33},
      {"a = 1 OR b < 2", 0.1 + 0.33 - 0.1 * 0.33},
      // Runs fold from their first operand up.
      {"a = 1 AND b < 2 OR c LIKE 'x' AND d < 3",
       (0.1 * 0.33) + 0.25 * 0.33 - (0.1 * 0.33) * (0.25 * 0.33)},
      {"a = 1 AND b < 2 AND c IS NULL", 0.1 * 0.33 * 0.05},
      {"a = 1 OR b < 2 OR c IS NULL",
       (0.1 + 0.33 - 0.1 * 0.33) + 0.05 - (0.1 + 0.33 - 0.1 * 0.33) * 0.05},
      {"a + 1 = 2", 0.1},
      {"NOT a = 1", 0.9},
      {"a + 1", 0.5},
      {"f(a)", 0.5},
      {"CASE WHEN a THEN 1 END", 0.5},
  };
  for (const SelectivityCase& c : cases) {
    const Statement statement = parse("SELECT * FROM t WHERE " + std::string(c.where));
    const auto& filter = statement.as<Statement::Select>().filter;
    ASSERT_TRUE(filter.has_value()) << c.where;
    EXPECT_DOUBLE_EQ(estimate_selectivity(*filter), c.selectivity) << c.where;
  }
}

TEST(Planner, OrNeverEstimatesAboveOne) {
  // Twenty items would give 2.0 before the cap; both sides are capped at 1.0, and OR then yields 1
  // + 1 - 1 = 1.
  Expr wide = Expr::InList{Expr::column("a"), std::vector<Expr>(20, Expr::number(1)), false};
  Expr either = Expr::binop(wide, BinOperator::Or, wide);
  EXPECT_EQ(estimate_selectivity(either), 1.0);
}

TEST(Planner, CrossJoinIsNestedLoopEvenWithAnEqualityCondition) {
  // The statement is built by hand so a cross join can carry an equality condition; the test
  // checks that such a condition does not switch the plan to a HashJoin.
  Statement::Select select;
  select.from = TableRef::Named{"a"};
  select.items.push_back(SelectItem::AllColumns{});
  select.join = JoinSpec{JoinType::Cross, "b", std::nullopt,
                         Expr::binop(Expr::column("x"), BinOperator::Eq, Expr::column("y"))};
  auto plan = generate_plan(Statement(std::move(select)));
  ASSERT_TRUE(plan);
  const auto& join = plan->as<PlanNode::Project>().input->as<PlanNode::NestedLoopJoin>();
  EXPECT_EQ(join.join_type, "Cross");
}

TEST(Planner, RoundsFiguresToNearestWithTiesToEven) {
  // Rounding works on the exact binary value. 0.125 and 0.375 are exact ties and round to the even
  // digit, while 0.35 and 0.995 lie just below the tie and round down. Large values such as 1e20
  // are printed in full digits, not with an exponent.
  const std::tuple<double, int, std::string_view> cases[] = {
      {20931.568569324176, 1, "20931.6"},
      {0.125, 2, "0.12"},    // exact tie: even digit
      {0.375, 2, "0.38"},    // exact tie: even digit
      {0.25, 1, "0.2"},
      {0.75, 1, "0.8"},
      {0.35, 1, "0.3"},      // 0.34999999999999997779...
      {0.0001, 2, "0.00"},
      {0.033, 2, "0.03"},
      {0.995, 2, "0.99"},    // 0.99499999999999999555...
      {1.0, 2, "1.00"},
      {1100.0000000000002, 1, "1100.0"},
      {1e20, 1, "100000000000000000000.0"},
  };
  for (const auto& [value, decimals, expected] : cases) {
    EXPECT_EQ(format_fixed(value, decimals), expected) << value;
  }
}

}  // namespace
}  // namespace nimbrook::sql::planner
