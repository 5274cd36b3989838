// Conditional functions: IF/IIF, COALESCE, NULLIF, GREATEST, LEAST. Each
// evaluates only the arguments its result needs, left to right.
#include <compare>
#include <optional>

#include "sql/eval/functions_internal.h"

namespace nimbrook::sql::functions {

Result<SqlValue> eval_conditional(std::string_view name, const Args& args, EvalContext& ctx) {
  if (name == "IF" || name == "IIF") {
    const SqlValue cond = NB_TRY(ctx.eval(args[0]));
    return ctx.eval(args[is_truthy(cond) ? 1 : 2]);
  }
  if (name == "COALESCE") {
    for (const Expr& arg : args) {
      SqlValue v = NB_TRY(ctx.eval(arg));
      if (!v.is_null()) return v;
    }
    return SqlValue::null();
  }
  if (name == "NULLIF") {
    SqlValue a = NB_TRY(ctx.eval(args[0]));
    const SqlValue b = NB_TRY(ctx.eval(args[1]));
    if (a.cmp_partial(b) == std::partial_ordering::equivalent) return SqlValue::null();
    return a;
  }
  // GREATEST and LEAST: the first non-Null value is the best so far; a later
  // one replaces it only when strictly greater (less). Unordered pairs and
  // ties keep the current best.
  const auto wanted =
      name == "GREATEST" ? std::partial_ordering::greater : std::partial_ordering::less;
  std::optional<SqlValue> best;
  for (const Expr& arg : args) {
    SqlValue v = NB_TRY(ctx.eval(arg));
    if (v.is_null()) continue;
    if (!best || v.cmp_partial(*best) == wanted) best = std::move(v);
  }
  return best ? std::move(*best) : SqlValue::null();
}

}  // namespace nimbrook::sql::functions
