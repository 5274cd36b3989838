// Pure tests over expressions that the parser, the planner and the executor
// use to classify them: whether an expression needs grouping or window
// evaluation, which function names are aggregates, and whether a filter is a
// single primary-key lookup. None of them fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The literal when `expr` is exactly `<column> = 'literal'` or
// `'literal' = <column>`, the column name matching `column` in any ASCII
// case; nothing otherwise.
std::optional<std::string> extract_column_eq_literal(const Expr* expr, std::string_view column);

// The key text when `filter` is exactly `pk = 'literal'` (either order, the
// column name `pk` in any ASCII case); nothing otherwise.
std::optional<std::string> extract_pk_eq_literal(const std::optional<Expr>& filter);
std::optional<std::string> extract_pk_eq_literal(const Expr* filter);

}  // namespace nimbrook::sql
