// Pure tests over expressions that the parser, the planner and the executor
// use to classify them: whether an expression needs grouping or window
// evaluation, which function names are aggregates, and whether a filter is a
// single primary-key lookup. None of them fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sql/parser/ast.h"

namespace nimbrook::sql {

// True for the sixteen aggregate names (SUM, AVG, MIN, MAX, COUNT, FIRST,
// LAST, STDDEV, STDDEV_POP, STDDEV_SAMP, VARIANCE, VAR_POP, VAR_SAMP,
// STRING_AGG, GROUP_CONCAT, APPROX_COUNT_DISTINCT), ignoring ASCII case.
bool is_aggregate_function(std::string_view name);

// True when an aggregate call is reachable through functions, operators,
// NOT, CAST and CASE. Window functions, IS NULL, BETWEEN, IN lists and field
// accesses are not searched.
bool expr_contains_aggregate(const Expr& expr);

// True when a window function is reachable through operators, NOT, CAST and
// CASE; function arguments are not searched.
bool expr_contains_window(const Expr& expr);

// Calls visit(operand) for each direct operand of `expr`: both sides of an
// operator, the operand of NOT, IS NULL and CAST, a function's arguments,
// BETWEEN's three, IN's value and list, and CASE's operand, conditions,
// results and ELSE. The parts of a window function are no operands here.
template <class Visit>
void for_each_operand(const Expr& expr, Visit&& visit) {
  std::visit(Overloaded{
                 [&](const Expr::BinOp& b) {
                   visit(*b.left);
                   visit(*b.right);
                 },
                 [&](const Expr::Not& n) { visit(*n.expr); },
                 [&](const Expr::Function& f) {
                   for (const Expr& arg : f.args) visit(arg);
                 },
                 [&](const Expr::IsNull& n) { visit(*n.expr); },
                 [&](const Expr::Between& b) {
                   visit(*b.expr);
                   visit(*b.low);
                   visit(*b.high);
                 },
                 [&](const Expr::InList& in) {
                   visit(*in.expr);
                   for (const Expr& item : in.list) visit(item);
                 },
                 [&](const Expr::Case& c) {
                   if (c.operand) visit(**c.operand);
                   for (const WhenClause& when : c.when_clauses) {
                     visit(when.condition);
                     visit(when.result);
                   }
                   if (c.else_clause) visit(**c.else_clause);
                 },
                 [&](const Expr::Cast& c) { visit(*c.expr); },
                 [](const auto&) {},
             },
             expr.node);
}

// True when the value of `expr` on a row depends on that row alone, so that
// rows may be evaluated in any order and on any thread: no function that
// reads the clock or a random generator (RANDOM, NOW, CURRENT_TIMESTAMP,
// EPOCH) and no window function is reachable anywhere in it.
bool expr_reads_row_alone(const Expr& expr);

// The literal when `expr` is exactly `<column> = 'literal'` or
// `'literal' = <column>`, the column name matching `column` in any ASCII
// case; nothing otherwise.
std::optional<std::string> extract_column_eq_literal(const Expr* expr, std::string_view column);

// The key text when `filter` is exactly `pk = 'literal'` (either order, the
// column name `pk` in any ASCII case); nothing otherwise.
std::optional<std::string> extract_pk_eq_literal(const std::optional<Expr>& filter);
std::optional<std::string> extract_pk_eq_literal(const Expr* filter);

}  // namespace nimbrook::sql
