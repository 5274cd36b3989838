/*
 * Builds a heuristic plan tree for a SELECT over a named table and turns it into EXPLAIN text.
 * generate_plan picks an access path, then wraps it bottom-up in join, aggregate, sort, limit and
 * projection nodes, each owning the node before it. estimate_selectivity scores the filter
 * recursively for the Filter node. PlanNode::cost reads the fixed costs stored in scans, lookups,
 * joins and sorts and passes them up through the wrapper nodes, while display walks the same tree
 * depth first and prints one indented line per node. explain_plan combines generation, display and
 * cost into one string.
 */
#include "sql/planner/plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "sql/parser/debug_text.h"
#include "sql/parser/expr_classify.h"
#include "util/number_text.h"

namespace nimbrook::sql::planner {

namespace {

// True only for a column reference named exactly "pk" in any letter case; a longer name such as
// "pk_id" does not match.
bool is_pk_column(const Expr& e) {
  const auto* column = e.get_if<Expr::Column>();
  if (column == nullptr || column->name.size() != 2) return false;
  const std::string& n = column->name;
  return (n[0] == 'p' || n[0] == 'P') && (n[1] == 'k' || n[1] == 'K');
}

// The first `max_chars` characters of UTF-8 `text` (debug text is always
// well-formed, so counting lead bytes counts characters).
std::string first_chars(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A byte of the form 10xxxxxx continues a character, so only lead bytes raise the count, and
    // cutting at the (max_chars+1)-th lead byte never splits a character. Example: "héllo" with
    // max_chars 2 stops at the first 'l' and gives "hé".
    if ((byte & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  // Text with at most max_chars characters comes back whole.
  return text;
}

void append_u64(std::string& out, std::uint64_t v) { util::append_u64(out, v); }

}  // namespace

std::string format_fixed(double value, int decimals) {
  // Handled before to_chars so that non-finite values print as these fixed words.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // to_chars with a precision rounds the exact binary value to nearest,
  // ties to even, as glibc's printf does, but never consults the locale.
  char buf[400];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  // res.ptr marks the end of the written characters, and the buffer is not NUL-terminated.
  // Example: format_fixed(0.125, 2) gives "0.12", because the tie goes to the even digit.
  return std::string(buf, res.ptr);
}

namespace {

// The estimate of one operator node, given the estimate of its left side
// (which only AND and OR use).
double link_selectivity(const Expr::BinOp& n, double left) {
  switch (n.op) {
    case BinOperator::Eq:
      // Only a pk column on the left compared with a string or number literal gets the point
      // estimate; "5 = pk" or "pk = other_col" fall back to the general equality value.
      if (is_pk_column(*n.left) &&
          (n.right->is<Expr::StringLit>() || n.right->is<Expr::NumberLit>())) {
        return kPkEqualitySelectivity;
      }
      return kEqualitySelectivity;
    case BinOperator::Lt:
    case BinOperator::Gt:
    case BinOperator::LtEq:
    case BinOperator::GtEq:
      return kRangeSelectivity;
    case BinOperator::And:
      // The two sides are treated as independent, so a=1 AND b=2 gives 0.1 × 0.1 = 0.01.
      return left * estimate_selectivity(*n.right);
    case BinOperator::Or: {
      const double r = estimate_selectivity(*n.right);
      // Inclusion–exclusion for independent sides: two ranges give 0.33 + 0.33 − 0.1089 = 0.5511.
      // Comparisons, LIKE and the default case ignore `left`.
      return std::min(left + r - left * r, 1.0);
    }
    case BinOperator::Like:
    case BinOperator::ILike:
      return kLikeSelectivity;
    default:
      return kDefaultSelectivity;
  }
}

}  // namespace

double estimate_selectivity(const Expr& filter) {
  return std::visit(
      Overloaded{
          [](const Expr::IsNull& n) {
            return n.negated ? kIsNotNullSelectivity : kIsNullSelectivity;
          },
          [](const Expr::Between& n) {
            return n.negated ? kNotBetweenSelectivity : kBetweenSelectivity;
          },
          [](const Expr::InList& n) {
            const double b =
                std::min(kInListItemSelectivity * static_cast<double>(n.list.size()), 1.0);
            return n.negated ? 1.0 - b : b;
          },
          [&](const Expr::BinOp&) {
            // A run of operators in a loop, from its first operand up.
            const LeftSpine spine(filter);
            // The loop replaces recursion down the left operands; only right operands of AND and
            // OR recurse.
            double selectivity = estimate_selectivity(spine.first_operand());
            for (std::size_t i = 0; i < spine.size(); ++i) {
              // Trace of a=1 AND b<2: the first operand a scores 0.5, the link a=1 replaces that
              // with 0.1, and the AND link multiplies by 0.33 to give 0.033.
              selectivity = link_selectivity(spine.link(i), selectivity);
            }
            return selectivity;
          },
          [](const Expr::Not& n) { return 1.0 - estimate_selectivity(*n.expr); },
          [](const auto&) { return kDefaultSelectivity; },
      },
      filter.node);
}

std::optional<PlanNode> generate_plan(const Statement& statement) {
  const auto* select = statement.get_if<Statement::Select>();
  // Only a SELECT has a plan; explain_plan reports any other statement as having none.
  if (select == nullptr) return std::nullopt;
  const auto* named = select->from.get_if<TableRef::Named>();
  if (named == nullptr) return std::nullopt;

  // Access path.
  PlanNode node;
  // On the point-lookup path the filter gets no Filter node of its own.
  if (std::optional<std::string> pk = extract_pk_eq_literal(select->filter)) {
    node.node = PlanNode::PointLookup{named->name, std::move(*pk), kPointLookupCost};
  } else {
    node.node = PlanNode::FullScan{named->name, kEstimatedTableRows, kFullScanCost};
    if (select->filter) {
      // The Filter node shows the predicate text and its estimate but leaves cost() unchanged,
      // because cost passes through a Filter.
      node = PlanNode{PlanNode::Filter{std::move(node),
                                       first_chars(debug_text(*select->filter), kPredicateChars),
                                       estimate_selectivity(*select->filter)}};
    }
  }

  if (select->join) {
    const JoinSpec& join = *select->join;
    // The right table is always planned as a full scan, whatever the ON clause says.
    PlanNode right{PlanNode::FullScan{join.right_table, kEstimatedTableRows, kFullScanCost}};
    std::string type(name_of(join.join_type));
    const auto* on = join.on_clause ? join.on_clause->get_if<Expr::BinOp>() : nullptr;
    // Only a top-level equality in ON gives a hash join. A CROSS join, a missing ON, or ON a=b AND
    // c=d (whose top operator is AND) takes the nested loop.
    if (join.join_type != JoinType::Cross && on != nullptr && on->op == BinOperator::Eq) {
      // A join's cost is its own constant and is not added to its sides' costs, so a cheap left
      // side does not lower it.
      node = PlanNode{PlanNode::HashJoin{std::move(type), std::move(node), std::move(right),
                                         kHashJoinCost}};
    } else {
      node = PlanNode{PlanNode::NestedLoopJoin{std::move(type), std::move(node), std::move(right),
                                               kNestedLoopJoinCost}};
    }
  }

  bool any_aggregate = false;
  std::uint64_t aggs = 0;
  for (const SelectItem& item : select->items) {
    const auto* e = item.get_if<SelectItem::ExprItem>();
    if (e == nullptr) continue;
    // any_aggregate asks about the whole item, while aggs counts only items whose top expression
    // is an aggregate function call. The Aggregate node appears if either check finds one or there
    // is a GROUP BY.
    any_aggregate = any_aggregate || expr_contains_aggregate(e->expr);
    const auto* fn = e->expr.get_if<Expr::Function>();
    if (fn != nullptr && is_aggregate_function(fn->name)) ++aggs;
  }
  if (any_aggregate || select->group_by) {
    // groups is the number of GROUP BY expressions, so an aggregate without GROUP BY shows
    // groups=0.
    const std::uint64_t groups = select->group_by ? select->group_by->size() : 0;
    node = PlanNode{PlanNode::Aggregate{std::move(node), groups, aggs}};
  }

  if (select->order_by) {
    // Read before the move below empties node. Sort stores the running total: SELECT COUNT(*) FROM
    // t ORDER BY x costs 1000 × 1.1 = 1100 before the sort and 21031.57 after it.
    const double cost = node.cost() + kSortCost;
    node = PlanNode{PlanNode::Sort{std::move(node), select->order_by->size(), cost}};
  }
  if (select->limit) node = PlanNode{PlanNode::Limit{std::move(node), *select->limit}};
  // Project goes on last, so display prints it first; a select with no items gets no Project node.
  if (!select->items.empty()) {
    node = PlanNode{PlanNode::Project{std::move(node), select->items.size()}};
  }
  return node;
}

double PlanNode::cost() const {
  return std::visit(Overloaded{
                        [](const PointLookup& n) { return n.cost; },
                        [](const FullScan& n) { return n.cost; },
                        [](const HashJoin& n) { return n.cost; },
                        [](const NestedLoopJoin& n) { return n.cost; },
                        [](const Sort& n) { return n.cost; },
                        [](const Filter& n) { return n.input->cost(); },
                        [](const Limit& n) { return n.input->cost(); },
                        [](const Project& n) { return n.input->cost(); },
                        [](const Aggregate& n) { return n.input->cost() * kAggregateCostFactor; },
                    },
                    node);
}

std::string PlanNode::display(std::size_t depth) const {
  // Two spaces per level, so the depth 1 used by explain_plan starts every plan line with at least
  // two spaces.
  std::string out(2 * depth, ' ');
  // Each child begins with a line feed, so the returned text never ends in one.
  auto below = [&](const Box<PlanNode>& child) {
    out.push_back('\n');
    out += child->display(depth + 1);
  };
  std::visit(Overloaded{
                 [&](const PointLookup& n) {
                   out += "PointLookup table=" + n.table + " pk=" + n.pk +
                          " cost=" + format_fixed(n.cost, 1);
                 },
                 [&](const FullScan& n) {
                   out += "FullScan table=" + n.table + " est_rows=";
                   append_u64(out, n.est_rows);
                   out += " cost=" + format_fixed(n.cost, 1);
                 },
                 [&](const Filter& n) {
                   out += "Filter sel=" + format_fixed(n.selectivity, 2) + " pred=[" +
                          n.predicate + "]";
                   below(n.input);
                 },
                 [&](const HashJoin& n) {
                   out += "HashJoin type=" + n.join_type + " cost=" + format_fixed(n.cost, 1);
                   below(n.left);
                   below(n.right);
                 },
                 [&](const NestedLoopJoin& n) {
                   out += "NestedLoopJoin type=" + n.join_type +
                          " cost=" + format_fixed(n.cost, 1);
                   below(n.left);
                   below(n.right);
                 },
                 [&](const Aggregate& n) {
                   out += "Aggregate groups=";
                   append_u64(out, n.groups);
                   out += " aggs=";
                   append_u64(out, n.aggs);
                   below(n.input);
                 },
                 [&](const Sort& n) {
                   out += "Sort keys=";
                   append_u64(out, n.keys);
                   out += " cost=" + format_fixed(n.cost, 1);
                   below(n.input);
                 },
                 [&](const Limit& n) {
                   out += "Limit n=";
                   append_u64(out, n.n);
                   below(n.input);
                 },
                 [&](const Project& n) {
                   out += "Project cols=";
                   append_u64(out, n.cols);
                   below(n.input);
                 },
             },
             node);
  return out;
}

std::string explain_plan(const Statement& statement) {
  std::optional<PlanNode> plan = generate_plan(statement);
  // A statement without a plan still yields text, never an error.
  if (!plan) return "No plan available for: " + debug_text(statement);
  // Example: a plan that is a bare full scan of t prints "Query Plan:\n  FullScan table=t
  // est_rows=1000 cost=1000.0\nEstimated cost: 1000.0".
  return "Query Plan:\n" + plan->display(1) + "\nEstimated cost: " + format_fixed(plan->cost(), 1);
}

}  // namespace nimbrook::sql::planner
