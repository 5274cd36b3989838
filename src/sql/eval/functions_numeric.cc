// Arithmetic functions: PI, ABS, SIGN, CEIL/CEILING, FLOOR, SQRT, EXP, LN,
// LOG/LOG10, POW/POWER, MOD, ROUND, RANDOM.
#include <time.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "sql/eval/functions.h"
#include "sql/eval/functions_internal.h"
#include "util/float_convert.h"

namespace nimbrook::sql {

namespace {

constexpr std::uint64_t kUnseeded = 0x123456789ABCDEF0;
thread_local std::uint64_t t_random_state = kUnseeded;

SqlValue number_or_null(std::optional<double> x) {
  return x ? SqlValue::number(*x) : SqlValue::null();
}

Result<SqlValue> eval_round(const functions::Args& args, EvalContext& ctx) {
  const SqlValue x = NB_TRY(ctx.eval(args[0]));
  if (x.is_null()) return SqlValue::null();
  if (!x.is_number()) {
    // Booleans and texts round their numeric view to an integer; a digits
    // argument is neither evaluated nor used for them.
    const std::optional<double> v = functions::number_of(x);
    return v ? SqlValue::number(std::round(*v)) : SqlValue::null();
  }
  std::int32_t digits = 0;
  if (args.size() >= 2) {
    const SqlValue d = NB_TRY(ctx.eval(args[1]));
    digits = util::trunc_to_i32(functions::number_of(d).value_or(0.0));
  }
  const double f = std::pow(10.0, static_cast<double>(digits));
  // std::round rounds halves away from zero.
  return SqlValue::number(std::round(x.as_number() * f) / f);
}

}  // namespace

double fastrand_f64() {
  std::uint64_t x = t_random_state;
  if (x == kUnseeded) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec >= 0) {
      x = (static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec)) ^
          kUnseeded;
    }
  }
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  t_random_state = x;
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

namespace functions {

Result<SqlValue> eval_numeric(std::string_view name, const Args& args, EvalContext& ctx) {
  if (name == "PI") return SqlValue::number(std::numbers::pi);
  if (name == "RANDOM") return SqlValue::number(fastrand_f64());
  if (name == "ROUND") return eval_round(args, ctx);

  if (name == "POW" || name == "POWER" || name == "MOD") {
    // Both operands are evaluated before either is inspected.
    const SqlValue a = NB_TRY(ctx.eval(args[0]));
    const SqlValue b = NB_TRY(ctx.eval(args[1]));
    const std::optional<double> x = number_of(a);
    const std::optional<double> y = number_of(b);
    if (!x || !y) return SqlValue::null();
    if (name != "MOD") return SqlValue::number(std::pow(*x, *y));
    if (*y == 0.0) return SqlValue::null();
    return SqlValue::number(std::fmod(*x, *y));
  }

  const SqlValue v = NB_TRY(ctx.eval(args[0]));
  if (name == "ABS") {
    return v.is_number() ? SqlValue::number(std::fabs(v.as_number())) : SqlValue::null();
  }
  const std::optional<double> x = number_of(v);
  if (!x) return SqlValue::null();
  if (name == "SIGN") return SqlValue::number(*x < 0.0 ? -1.0 : (*x > 0.0 ? 1.0 : 0.0));
  if (name == "CEIL" || name == "CEILING") return SqlValue::number(std::ceil(*x));
  if (name == "FLOOR") return SqlValue::number(std::floor(*x));
  if (name == "EXP") return SqlValue::number(std::exp(*x));
  // The comparisons below are false for NaN, which therefore gives Null.
  if (name == "SQRT") return number_or_null(*x >= 0.0 ? std::optional(std::sqrt(*x)) : std::nullopt);
  if (name == "LN") return number_or_null(*x > 0.0 ? std::optional(std::log(*x)) : std::nullopt);
  // LOG and LOG10: base 10; LOG takes no base argument.
  return number_or_null(*x > 0.0 ? std::optional(std::log10(*x)) : std::nullopt);
}

}  // namespace functions
}  // namespace nimbrook::sql
