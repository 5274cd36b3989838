// Destroying a syntax tree takes neither stack nor memory in proportion to
// the tree. Every tree below is destroyed on a small stack while every
// allocation fails, as when memory has run out: the teardown must ask for no
// memory, must not overflow the stack, and must give back every block the
// tree held (the sanitizer build checks, besides, that no freed node is
// read).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "small_stack.h"
#include "sql/parser/ast.h"
#include "sql/parser/parser.h"
#include "torture/alloc_fault.h"

namespace nimbrook::sql {
namespace {

using torture::AllocCounted;
using torture::AllocExempt;
using torture::AllocFaultPlan;
using S = Statement;

// Destroys the tree `build` makes on a small stack with every allocation
// failing, and checks that the teardown asked for no memory and freed every
// block the tree held.
void expect_torn_down_whole_without_memory(const std::string& name,
                                           const std::function<Statement()>& build) {
  AllocExempt exempt;  // the driver's own steps, the small stack's thread among them
  // The tree is held in an optional so that it can be built in one step and destroyed later,
  // inside the small-stack lambda.
  std::optional<Statement> tree;
  std::int64_t held = 0;
  {
    torture::arm_alloc_faults(AllocFaultPlan{});  // counts, fails nothing
    {
      // Only the build runs in the counted scope, so held ends up as the number of blocks the
      // built tree still owns once the build's own temporaries are freed.
      AllocCounted counted;
      tree.emplace(build());
    }
    torture::disarm_alloc_faults();
    held = static_cast<std::int64_t>(torture::counted_allocations()) -
           static_cast<std::int64_t>(torture::counted_frees());
  }
  // From here on every allocation fails, so any request for memory during teardown would fail the
  // allocation and be counted.
  torture::arm_alloc_faults(AllocFaultPlan{.fail_at = 1, .lasting = true});
  run_on_small_stack([&] {
    AllocCounted counted;
    // The whole tree is destroyed here, on the small stack and inside the counted scope; a
    // recursive teardown of a deep chain would overflow this stack.
    tree.reset();
  });
  torture::disarm_alloc_faults();
  const auto asked = static_cast<std::int64_t>(torture::counted_allocations());
  const auto freed = static_cast<std::int64_t>(torture::counted_frees());
  // The teardown passes only if it asked for nothing and freed exactly the blocks the build left
  // alive; freeing fewer means a leak, and freeing more means a double free or a freed block that
  // belongs to something else.
  EXPECT_EQ(asked, 0) << name << ": the teardown asked for memory";
  EXPECT_EQ(freed, held) << name << ": the teardown freed " << freed << " of the " << held
                         << " blocks the tree held";
}

// Concatenates n copies of piece; for example, (" + 1", 2) gives " + 1 + 1", and n of 0 gives an
// empty string.
std::string teardown_repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

Statement parsed_tree(const std::string& text) {
  Result<Statement> parsed = parse_sql(text);
  // A parse failure is recorded but does not stop the test: an empty Statement comes back, and the
  // teardown check runs on it.
  if (!parsed) {
    ADD_FAILURE() << text.substr(0, 80) << ": " << parsed.error().to_string();
    return Statement{};
  }
  return std::move(*parsed);
}

struct ParsedTree {
  const char* name;
  std::string text;
};

void expect_parsed_tree_torn_down_whole(const ParsedTree& tree) {
  // A first parse makes the lookup tables the parser keeps for good, which
  // are not the tree's to free.
  static_cast<void>(parsed_tree(tree.text));
  // The builder parses again, so the counted tree is a fresh one built after the parser's lasting
  // tables already exist.
  expect_torn_down_whole_without_memory(tree.name, [&] { return parsed_tree(tree.text); });
}

// The number of terms in each flat run below.
constexpr int kRunTerms = 100'000;

TEST(SyntaxTreeTeardown, AHundredThousandTermRunIsFreedOnASmallStackWithEveryAllocationFailing) {
  // "1" followed by 99,999 copies of " + 1" makes exactly kRunTerms terms.
  const std::string sum = "1" + teardown_repeat(" + 1", kRunTerms - 1);
  // Each run puts the long chain in a different slot: a select item, WHERE, a second function
  // argument, a THEN result, an IN list entry, and an ON clause under NOT.
  const ParsedTree runs[] = {
      {"sum", "SELECT " + sum + " AS s FROM t"},
      {"OR of comparisons",
       "SELECT * FROM t WHERE a = 0" + teardown_repeat(" OR a = 1", kRunTerms - 1)},
      {"sum as a second argument", "SELECT f(a, " + sum + ") FROM t"},
      {"sum as a THEN result", "SELECT CASE WHEN a THEN 1 WHEN b THEN " + sum + " END FROM t"},
      {"sum in an IN list", "SELECT * FROM t WHERE a IN (1, " + sum + ", 2)"},
      {"sum under NOT in an ON clause", "SELECT * FROM t JOIN u ON NOT (" + sum + ") WHERE a = 1"},
  };
  for (const ParsedTree& run : runs) expect_parsed_tree_torn_down_whole(run);
}

// Ordinary statements, and each construct nested as deep as the parser
// allows.
TEST(SyntaxTreeTeardown, OrdinaryAndDeeplyNestedStatementsAreFreedWhole) {
  // Statements of ordinary size that together use CTEs, grouping, HAVING, windows, CASE, set
  // operations, EXPLAIN, CREATE TABLE AS, UPDATE and DELETE.
  std::vector<ParsedTree> trees = {
      {"select",
       "WITH c AS (SELECT a FROM u) SELECT a, b + 1 AS b1, COUNT(*) FROM c "
       "WHERE a BETWEEN 1 AND 2 AND b NOT IN (1, 2) AND c IS NOT NULL "
       "GROUP BY a, b HAVING COUNT(*) > 1 ORDER BY a DESC LIMIT 3 FOR SYSTEM_TIME AS OF 5"},
      {"join of a subquery",
       "SELECT * FROM (SELECT a, b FROM u WHERE a > 0) s JOIN v ON s.a = v.b"},
      {"point query", "SELECT * FROM t WHERE pk = 'k'"},
      {"window and CASE",
       "SELECT rank() OVER (PARTITION BY a, b ORDER BY c DESC, d), "
       "CASE a WHEN 1 THEN 'x' ELSE CAST(b AS TEXT) END FROM t"},
      {"set operations", "SELECT a FROM t UNION SELECT a FROM u EXCEPT SELECT a FROM v"},
      {"explain", "EXPLAIN ANALYZE SELECT a FROM t WHERE MATCH(a, 'x')"},
      {"create table as", "CREATE TABLE n AS SELECT a FROM u WHERE a > 1"},
      {"update", "UPDATE t SET a = a + 1, b = 'x' WHERE a < 3"},
      {"delete", "DELETE FROM t WHERE a = 1 OR b = 2"},
  };
  // A construct nested kMaxNestingDepth levels deep: `head`, `open` that
  // many times, `core`, `close` that many times, `tail`.
  struct Nesting {
    const char* name;
    const char* head;
    const char* open;
    const char* core;
    const char* close;
    const char* tail;
  };
  // An empty close or tail serves constructs that need no closing text, such as NOT and EXPLAIN;
  // for set operations the repeated open text is a whole UNION arm and the core is empty, which
  // gives a long chain of unions.
  const Nesting nestings[] = {
      {"parentheses", "SELECT ", "(", "1", ")", " FROM t"},
      {"NOT", "SELECT ", "NOT ", "a", "", " FROM t"},
      {"function calls", "SELECT ", "f(a, ", "1", ")", " FROM t"},
      {"CASE", "SELECT ", "CASE WHEN a THEN 1 ELSE ", "2", " END", " FROM t"},
      {"CAST", "SELECT ", "CAST(", "1", " AS INT)", " FROM t"},
      {"IN lists", "SELECT ", "a IN (1, ", "2", ")", " FROM t"},
      {"window ORDER BY", "SELECT ", "f() OVER (PARTITION BY a ORDER BY b, ", "1", ")", " FROM t"},
      {"subqueries", "SELECT * FROM ", "(SELECT * FROM ", "t", ") s", ""},
      {"WITH bodies", "", "WITH x AS (", "SELECT * FROM t", ") SELECT * FROM x", ""},
      {"set operations", "SELECT a FROM t", " UNION SELECT a FROM t", "", "", ""},
      {"EXPLAIN", "", "EXPLAIN ", "SELECT a FROM t", "", ""},
  };
  for (const Nesting& n : nestings) {
    // With a depth of 2, for example, the parentheses entry gives "SELECT ((1)) FROM t" and the
    // function calls entry gives "SELECT f(a, f(a, 1)) FROM t".
    trees.push_back({n.name, std::string(n.head) + teardown_repeat(n.open, kMaxNestingDepth) +
                                 n.core + teardown_repeat(n.close, kMaxNestingDepth) + n.tail});
  }
  for (const ParsedTree& tree : trees) expect_parsed_tree_torn_down_whole(tree);
}

// Trees built by hand may nest without bound: a chain of 100,000 levels of
// one kind of node, each holding the next level in one slot and childless
// nodes in its others, for every slot of every kind of node.
constexpr int kChainLevels = 100'000;

// The one childless node used throughout: a column reference.
Expr teardown_leaf() { return Expr::column("c"); }

std::vector<Expr> teardown_list(Expr a, Expr b) {
  std::vector<Expr> list;
  list.push_back(std::move(a));  // (a braced list would copy)
  list.push_back(std::move(b));
  return list;
}

std::vector<OrderItem> teardown_order(Expr a, Expr b) {
  std::vector<OrderItem> items;
  items.push_back({std::move(a), OrderDirection::Asc});
  items.push_back({std::move(b), OrderDirection::Desc});
  return items;
}

std::vector<WhenClause> teardown_whens(Expr a, Expr b, Expr c, Expr d) {
  std::vector<WhenClause> clauses;
  clauses.push_back({std::move(a), std::move(b)});
  clauses.push_back({std::move(c), std::move(d)});
  return clauses;
}

// Operand and ELSE are optional so that a chain can run through any one of the four CASE slots,
// with each other slot either left empty or given a leaf.
Expr teardown_case(std::optional<Expr> operand, std::vector<WhenClause> whens,
                   std::optional<Expr> otherwise) {
  Expr::Case c;
  if (operand) c.operand = Box<Expr>(std::move(*operand));
  c.when_clauses = std::move(whens);
  if (otherwise) c.else_clause = Box<Expr>(std::move(*otherwise));
  return c;
}

// wrap makes a new node that holds inner in one particular slot and leaves in the rest; name
// labels the slot in failure messages.
struct ExprLevel {
  const char* name;
  Expr (*wrap)(Expr inner);
};

// One entry per child slot of each expression kind, 19 in all, so a chain can run through every
// slot, including the first and last entries of lists.
const ExprLevel kExprLevels[] = {
    {"BinOp left",
     [](Expr in) { return Expr::binop(std::move(in), BinOperator::Add, teardown_leaf()); }},
    {"BinOp right",
     [](Expr in) { return Expr::binop(teardown_leaf(), BinOperator::Or, std::move(in)); }},
    {"Not", [](Expr in) -> Expr { return Expr::Not{std::move(in)}; }},
    {"IsNull",
     [](Expr in) -> Expr {
       return Expr::IsNull{std::move(in), true};
     }},
    {"Cast",
     [](Expr in) -> Expr {
       return Expr::Cast{std::move(in), "INT"};
     }},
    {"Between operand",
     [](Expr in) -> Expr {
       return Expr::Between{std::move(in), teardown_leaf(), teardown_leaf()};
     }},
    {"Between low",
     [](Expr in) -> Expr {
       return Expr::Between{teardown_leaf(), std::move(in), teardown_leaf()};
     }},
    {"Between high",
     [](Expr in) -> Expr {
       return Expr::Between{teardown_leaf(), teardown_leaf(), std::move(in)};
     }},
    {"InList operand",
     [](Expr in) -> Expr {
       return Expr::InList{std::move(in), teardown_list(teardown_leaf(), teardown_leaf())};
     }},
    {"InList entry",
     [](Expr in) -> Expr {
       return Expr::InList{teardown_leaf(), teardown_list(std::move(in), teardown_leaf())};
     }},
    {"Function first argument",
     [](Expr in) -> Expr {
       return Expr::Function{"f", teardown_list(std::move(in), teardown_leaf())};
     }},
    {"Function last argument",
     [](Expr in) -> Expr {
       return Expr::Function{"f", teardown_list(teardown_leaf(), std::move(in))};
     }},
    {"window argument",
     [](Expr in) -> Expr {
       return Expr::WindowFunction{"w", teardown_list(teardown_leaf(), std::move(in)),
                                   teardown_list(teardown_leaf(), teardown_leaf()),
                                   teardown_order(teardown_leaf(), teardown_leaf())};
     }},
    {"window PARTITION BY",
     [](Expr in) -> Expr {
       // The argument list is empty here, so the chain runs only through PARTITION BY.
       return Expr::WindowFunction{"w",
                                   {},
                                   teardown_list(std::move(in), teardown_leaf()),
                                   teardown_order(teardown_leaf(), teardown_leaf())};
     }},
    {"window ORDER BY",
     [](Expr in) -> Expr {
       return Expr::WindowFunction{"w",
                                   teardown_list(teardown_leaf(), teardown_leaf()),
                                   {},
                                   teardown_order(teardown_leaf(), std::move(in))};
     }},
    {"CASE operand",
     [](Expr in) {
       return teardown_case(
           std::move(in),
           teardown_whens(teardown_leaf(), teardown_leaf(), teardown_leaf(), teardown_leaf()),
           teardown_leaf());
     }},
    {"CASE condition",
     [](Expr in) {
       return teardown_case(
           std::nullopt,
           teardown_whens(teardown_leaf(), teardown_leaf(), std::move(in), teardown_leaf()),
           std::nullopt);
     }},
    {"CASE result",
     [](Expr in) {
       return teardown_case(
           teardown_leaf(),
           teardown_whens(teardown_leaf(), std::move(in), teardown_leaf(), teardown_leaf()),
           std::nullopt);
     }},
    {"CASE ELSE",
     [](Expr in) {
       return teardown_case(
           std::nullopt,
           teardown_whens(teardown_leaf(), teardown_leaf(), teardown_leaf(), teardown_leaf()),
           std::move(in));
     }},
};

// A minimal select from t whose filter holds the expression, which is how expression chains are
// put under a Statement.
S::Select teardown_select(Expr filter) {
  S::Select s;
  s.from = TableRef::Named{"t"};
  s.filter = std::move(filter);
  return s;
}

struct StatementLevel {
  const char* name;
  Statement (*wrap)(Statement inner);
};

// One entry per statement slot that holds a child statement, 7 in all; in the WITH cases a sibling
// CTE is present so that the inner statement is not the select's only child.
const StatementLevel kStatementLevels[] = {
    {"EXPLAIN", [](Statement in) -> Statement { return S::Explain{std::move(in)}; }},
    {"EXPLAIN ANALYZE", [](Statement in) -> Statement { return S::ExplainAnalyze{std::move(in)}; }},
    {"CREATE TABLE AS",
     [](Statement in) -> Statement {
       return S::CreateTableAs{"n", std::move(in)};
     }},
    {"set operation left",
     [](Statement in) -> Statement {
       return S::SetOp{SetOpType::Union, std::move(in),
                       Statement(teardown_select(teardown_leaf()))};
     }},
    {"set operation right",
     [](Statement in) -> Statement {
       return S::SetOp{SetOpType::Except, Statement(teardown_select(teardown_leaf())),
                       std::move(in)};
     }},
    {"FROM subquery beside a WITH body",
     [](Statement in) {
       S::Select s = teardown_select(teardown_leaf());
       s.ctes.push_back({"c", Statement(teardown_select(teardown_leaf()))});
       // The inner statement sits in FROM while a CTE body sits beside it, so the chain runs
       // through a node that also has another child statement.
       s.from = TableRef::Subquery{std::move(in), "s"};
       return Statement(std::move(s));
     }},
    {"last WITH body",
     [](Statement in) {
       S::Select s = teardown_select(teardown_leaf());
       s.ctes.push_back({"c", Statement(teardown_select(teardown_leaf()))});
       // Pushed after c, the inner statement is the last CTE body, not the first.
       s.ctes.push_back({"d", std::move(in)});
       return Statement(std::move(s));
     }},
};

// One chain through each single slot, then a chain that mixes every slot, first for expressions
// and then for statements.
TEST(SyntaxTreeTeardown, EveryKindOfChildIsTornDownWithoutRecursionOrMemory) {
  for (const ExprLevel& level : kExprLevels) {
    expect_torn_down_whole_without_memory(level.name, [&] {
      Expr e = teardown_leaf();
      // After the loop, kChainLevels nodes sit above the leaf; with BinOp left and 2 levels, for
      // example, the tree is (c + c) + c.
      for (int i = 0; i < kChainLevels; ++i) e = level.wrap(std::move(e));
      return Statement(teardown_select(std::move(e)));
    });
  }
  expect_torn_down_whole_without_memory("every expression level in turn", [] {
    Expr e = teardown_leaf();
    // i modulo the table size walks the 19 levels in turn, so every slot kind lies directly above
    // another kind; i of 19 starts again at BinOp left.
    for (int i = 0; i < kChainLevels; ++i)
      e = kExprLevels[i % std::size(kExprLevels)].wrap(std::move(e));
    return Statement(teardown_select(std::move(e)));
  });
  for (const StatementLevel& level : kStatementLevels) {
    expect_torn_down_whole_without_memory(level.name, [&] {
      Statement s = teardown_select(teardown_leaf());
      for (int i = 0; i < kChainLevels; ++i) s = level.wrap(std::move(s));
      return s;
    });
  }
  expect_torn_down_whole_without_memory("every statement level in turn", [] {
    Statement s = teardown_select(teardown_leaf());
    for (int i = 0; i < kChainLevels; ++i) {
      // The same walk over the 7 statement levels, repeating every 7 levels.
      s = kStatementLevels[i % std::size(kStatementLevels)].wrap(std::move(s));
    }
    return s;
  });
}

// Trees whose nodes hold several children with children of their own: a
// hundred thousand leaves joined two by two, in an order drawn from a fixed
// seed, each under a node of a kind drawn too, the pair under a
// two-argument function.
TEST(SyntaxTreeTeardown, BushyTreesAreTornDownWhole) {
  // Three fixed seeds give three different shapes, each the same on every run.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    expect_torn_down_whole_without_memory("bushy, seed " + std::to_string(seed), [seed] {
      std::uint64_t state = seed;
      // A 64-bit linear congruential step; bits from 33 upward are taken modulo bound, so each
      // result lies in [0, bound).
      auto draw = [&state](std::size_t bound) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::size_t>((state >> 33) % bound);
      };
      std::vector<Expr> pool;
      for (int i = 0; i < kChainLevels; ++i) pool.push_back(teardown_leaf());
      auto take = [&] {
        // Swapping the drawn element to the back and popping it removes it in constant time; the
        // order of the rest changes, which does not matter because every pick is random.
        std::swap(pool[draw(pool.size())], pool.back());
        Expr e = std::move(pool.back());
        pool.pop_back();
        return e;
      };
      // Each round takes two trees and pushes back one, so the 100,000 leaves become a single tree
      // after 99,999 rounds.
      while (pool.size() > 1) {
        Expr a = take();
        Expr b = take();
        Expr first = kExprLevels[draw(std::size(kExprLevels))].wrap(std::move(a));
        Expr second = kExprLevels[draw(std::size(kExprLevels))].wrap(std::move(b));
        // Each pair node holds two wrapped subtrees, so the tree branches at many levels instead
        // of forming one chain.
        pool.push_back(Expr::Function{"pair", teardown_list(std::move(first), std::move(second))});
      }
      // The one tree left in the pool is the root.
      return Statement(teardown_select(std::move(pool.back())));
    });
  }
}

}  // namespace
}  // namespace nimbrook::sql
