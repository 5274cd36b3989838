/*
 * Builds the output name of an unaliased expression by testing its node kind in turn, recursing
 * through call arguments so nested calls are named the same way.
 */
#include "sql/exec/display_name.h"

#include <vector>

namespace nimbrook::sql {

namespace {

// Joins argument names with ", " inside parentheses; no arguments give name(), and arguments a and
// * give f(a, *).
std::string call_name(const std::string& name, const std::vector<Expr>& args) {
  std::string out = name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += expr_display_name(args[i]);
  }
  return out + ")";
}

}  // namespace

std::string expr_display_name(const Expr& expr) {
  if (const auto* column = expr.get_if<Expr::Column>()) return column->name;
  if (const auto* access = expr.get_if<Expr::FieldAccess>()) {
    std::string out = access->column;
    for (const std::string& part : access->path) out += "." + part;
    return out;
  }
  if (const auto* call = expr.get_if<Expr::Function>()) return call_name(call->name, call->args);
  if (const auto* call = expr.get_if<Expr::WindowFunction>()) {
    return call_name(call->name, call->args);
  }
  if (expr.is<Expr::Star>()) return "*";
  return "?";
}

}  // namespace nimbrook::sql
