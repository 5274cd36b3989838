/*
 * Classifies parsed expressions: whether an aggregate or a window call can be reached, whether a
 * window function or a clock or random call appears anywhere, and whether a filter is one
 * column-equals-string-literal test. The aggregate and window tests share `search`, which walks
 * operators, NOT, CAST and CASE and leaves every other node to a callback. The row test instead
 * visits every operand through for_each_operand. The pk extractors are the column version with the
 * name "pk".
 */
#include "sql/parser/expr_classify.h"

#include <array>
#include <vector>

#include "sql/parser/ascii_case.h"

namespace nimbrook::sql {
namespace {

constexpr std::array<std::string_view, 16> kAggregateNames = {
    "SUM",      "AVG",        "MIN",          "MAX",                   "COUNT",    "FIRST",
    "LAST",     "STDDEV",     "STDDEV_POP",   "STDDEV_SAMP",           "VARIANCE", "VAR_POP",
    "VAR_SAMP", "STRING_AGG", "GROUP_CONCAT", "APPROX_COUNT_DISTINCT",
};

// Descends through the children both tests search (operators, NOT, CAST,
// CASE); `leaf` decides every other variant. A run of operators is taken in a
// loop, left to right.
template <class Leaf>
bool search(const Expr& expr, const Leaf& leaf) {
  if (expr.is<Expr::BinOp>()) {
    // Walking a long operator line through LeftSpine avoids one level of C++ recursion per left
    // child; a line such as a + b + c + ... can be any length.
    const LeftSpine spine(expr);
    if (search(spine.first_operand(), leaf)) return true;
    for (std::size_t i = 0; i < spine.size(); ++i) {
      if (search(*spine.link(i).right, leaf)) return true;
    }
    return false;
  }
  if (auto* n = expr.get_if<Expr::Not>()) return search(*n->expr, leaf);
  if (auto* c = expr.get_if<Expr::Cast>()) return search(*c->expr, leaf);
  if (auto* c = expr.get_if<Expr::Case>()) {
    if (c->operand && search(**c->operand, leaf)) return true;
    for (const WhenClause& w : c->when_clauses) {
      if (search(w.condition, leaf) || search(w.result, leaf)) return true;
    }
    return c->else_clause && search(**c->else_clause, leaf);
  }
  return leaf(expr);
}

// Only a bare column matches, so a qualified field such as t.pk = 'x' yields nothing.
bool is_column(const Expr& e, std::string_view name) {
  auto* c = e.get_if<Expr::Column>();
  return c != nullptr && equals_ignore_ascii_case(c->name, name);
}

}  // namespace

bool is_aggregate_function(std::string_view name) {
  for (std::string_view agg : kAggregateNames) {
    if (equals_ignore_ascii_case(name, agg)) return true;
  }
  return false;
}

bool expr_contains_aggregate(const Expr& expr) {
  // A non-aggregate call recurses into its arguments, so UPPER(CAST(SUM(x) AS TEXT)) is true.
  // Every non-function leaf is false, including a window function, so SUM(x) OVER () alone is
  // false.
  return search(expr, [](const Expr& e) {
    auto* f = e.get_if<Expr::Function>();
    if (f == nullptr) return false;
    if (is_aggregate_function(f->name)) return true;
    for (const Expr& arg : f->args) {
      if (expr_contains_aggregate(arg)) return true;
    }
    return false;
  });
}

bool expr_contains_window(const Expr& expr) {
  // The search stops at any ordinary call, so ABS(ROW_NUMBER() OVER ()) is false.
  return search(expr, [](const Expr& e) { return e.is<Expr::WindowFunction>(); });
}

bool expr_reads_row_alone(const Expr& root) {
  // An explicit stack instead of recursion keeps deep trees off the call stack. Visit order does
  // not matter because any hit returns false at once.
  std::vector<const Expr*> pending = {&root};
  while (!pending.empty()) {
    const Expr& expr = *pending.back();
    pending.pop_back();
    if (expr.is<Expr::WindowFunction>()) return false;
    if (const auto* f = expr.get_if<Expr::Function>()) {
      for (const char* name : {"RANDOM", "NOW", "CURRENT_TIMESTAMP", "EPOCH"}) {
        if (equals_ignore_ascii_case(f->name, name)) return false;
      }
    }
    for_each_operand(expr, [&pending](const Expr& operand) { pending.push_back(&operand); });
  }
  return true;
}

std::optional<std::string> extract_column_eq_literal(const Expr* expr, std::string_view column) {
  if (expr == nullptr) return std::nullopt;
  auto* op = expr->get_if<Expr::BinOp>();
  // Only a top-level equality qualifies; pk = 'a' AND x > 1 has AND at the top and yields nothing.
  if (op == nullptr || op->op != BinOperator::Eq) return std::nullopt;
  const Expr& l = *op->left;
  const Expr& r = *op->right;
  if (is_column(l, column)) {
    // A number on the other side, as in pk = 5, is not a match.
    if (auto* s = r.get_if<Expr::StringLit>()) return s->value;
  }
  if (is_column(r, column)) {
    if (auto* s = l.get_if<Expr::StringLit>()) return s->value;
  }
  return std::nullopt;
}

std::optional<std::string> extract_pk_eq_literal(const Expr* filter) {
  return extract_column_eq_literal(filter, "pk");
}

std::optional<std::string> extract_pk_eq_literal(const std::optional<Expr>& filter) {
  return extract_pk_eq_literal(filter ? &*filter : nullptr);
}

}  // namespace nimbrook::sql
