// The query planner: a heuristic estimate of how a SELECT over a named table
// would run, as a tree of `PlanNode`s with fixed costs. The executor does not
// follow the plan; EXPLAIN prints it (`explain_plan`) and EXPLAIN ANALYZE
// reports its estimated cost. Everything here is pure and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sql/parser/ast.h"

namespace nimbrook::sql::planner {

// 1000 × log2(1000000): what a sort adds to the cost of its input.
inline constexpr double kSortCost = 19931.568569324176;
inline constexpr std::uint64_t kEstimatedTableRows = 1000;
inline constexpr double kFullScanCost = 1000.0;
inline constexpr double kPointLookupCost = 1.0;
inline constexpr double kHashJoinCost = 2500.0;
inline constexpr double kNestedLoopJoinCost = 500000.0;
// What an Aggregate multiplies its input's cost by (it adds 10 %).
inline constexpr double kAggregateCostFactor = 1.1;

// Selectivities: the estimated fraction of rows a predicate keeps.
inline constexpr double kPkEqualitySelectivity = 0.001;  // pk = a literal
inline constexpr double kEqualitySelectivity = 0.1;      // any other =
inline constexpr double kRangeSelectivity = 0.33;        // <, >, <=, >=
inline constexpr double kLikeSelectivity = 0.25;         // LIKE, ILIKE
inline constexpr double kIsNullSelectivity = 0.05;
inline constexpr double kIsNotNullSelectivity = 0.95;
inline constexpr double kBetweenSelectivity = 0.25;
inline constexpr double kNotBetweenSelectivity = 0.75;
inline constexpr double kInListItemSelectivity = 0.1;  // per list item, at most 1 in all
inline constexpr double kDefaultSelectivity = 0.5;     // any other predicate or operator
// A Filter line shows at most this many characters of the filter's debug text.
inline constexpr std::size_t kPredicateChars = 80;

struct PlanNode;

// One operator of a plan; inputs and join sides are owned children.
struct PlanNodeForms {
  struct PointLookup {
    std::string table;
    std::string pk;
    double cost = kPointLookupCost;
  };
  struct FullScan {
    std::string table;
    std::uint64_t est_rows = kEstimatedTableRows;
    double cost = kFullScanCost;
  };
  struct Filter {
    Box<PlanNode> input;
    std::string predicate;  // the start of the filter's debug text
    double selectivity = 1.0;
  };
  struct HashJoin {
    std::string join_type;  // Inner, Left, Right or Cross
    Box<PlanNode> left;
    Box<PlanNode> right;
    double cost = kHashJoinCost;
  };
  struct NestedLoopJoin {
    std::string join_type;
    Box<PlanNode> left;
    Box<PlanNode> right;
    double cost = kNestedLoopJoinCost;
  };
  struct Aggregate {
    Box<PlanNode> input;
    std::uint64_t groups = 0;
    std::uint64_t aggs = 0;
  };
  struct Sort {
    Box<PlanNode> input;
    std::uint64_t keys = 0;
    double cost = 0.0;
  };
  struct Limit {
    Box<PlanNode> input;
    std::uint64_t n = 0;
  };
  struct Project {
    Box<PlanNode> input;
    std::uint64_t cols = 0;
  };

  using Node = std::variant<PointLookup, FullScan, Filter, HashJoin, NestedLoopJoin, Aggregate,
                            Sort, Limit, Project>;
};

struct PlanNode : SumNode<PlanNodeForms> {
  using SumNode::SumNode;
  PlanNode() : SumNode(FullScan{}) {}

  // The estimated cost: scans, lookups, joins and sorts carry their own;
  // Filter, Limit and Project pass their input's on; Aggregate adds 10 %.
  double cost() const;

  // This node's line, indented by two blanks per depth level, followed by
  // the lines of its input (or left then right side) one level deeper;
  // lines are joined by line feeds, the last has none. Costs show one
  // decimal, selectivities two (the stored binary value rounded to nearest,
  // ties to even).
  std::string display(std::size_t depth) const;
};

// The plan of a Select whose source is a named table; nothing for any other
// statement (including a SELECT over a subquery or table function).
std::optional<PlanNode> generate_plan(const Statement& statement);

// The estimated fraction of rows a filter keeps, between 0 and 1.
double estimate_selectivity(const Expr& filter);

// The EXPLAIN text: "Query Plan:", the plan at depth 1 and "Estimated cost:
// <cost>" on three or more lines; or "No plan available for: " followed by
// the statement's debug text.
std::string explain_plan(const Statement& statement);

// `value` with exactly `decimals` digits after the point, rounded to nearest
// from the exact binary value with ties to even; independent of the locale.
std::string format_fixed(double value, int decimals);

}  // namespace nimbrook::sql::planner
