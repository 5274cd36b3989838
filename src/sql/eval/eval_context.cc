/*
 * Evaluates SQL expressions against one row, given as a key plus JSON document bytes, and filters
 * row lists by a WHERE expression. A field is read first through a FieldPlan scan of the raw
 * document. Otherwise the whole document is parsed once and cached, and if the JSON reader refuses
 * it but the grammar accepts it, the value comes from grammar_path_value. Chains of binary
 * operators are evaluated in a loop along their left spine, with AND/OR short-circuiting, and
 * every other operator goes to eval_binop. Filtering compacts rows in place and in order, either
 * serially or after a parallel pass that only records a keep flag per row.
 */
#include "sql/eval/eval_context.h"

#include <cassert>
#include <cmath>
#include <string>
#include <utility>

#include "sql/eval/like.h"
#include "sql/eval/sql_json.h"
#include "sql/parser/ascii_case.h"
#include "sql/parser/expr_classify.h"
#include "util/float_convert.h"
#include "util/json_scan.h"
#include "util/utf8.h"
#include "util/worker_pool.h"

namespace nimbrook::sql {

namespace {

// Truncation toward zero, saturating at the signed 64-bit bounds (NaN gives
// 0), then back to the nearest float.
double truncate_to_integer(double x) {
  // For example, -2.7 becomes -2.0 and 1e300 becomes the float nearest INT64_MAX.
  return static_cast<double>(util::trunc_to_i64(x));
}

// Target names are compared exactly, so only these upper-case spellings are accepted.
Result<SqlValue> eval_cast(const SqlValue& v, const std::string& target) {
  const bool is_int = target == "INT" || target == "INTEGER";
  const bool is_real = target == "REAL" || target == "FLOAT" || target == "DOUBLE";
  const bool is_text = target == "TEXT" || target == "STRING" || target == "VARCHAR";
  const bool is_bool = target == "BOOL" || target == "BOOLEAN";
  // The target is checked before the value, so even a null fails on an unsupported target.
  if (!is_int && !is_real && !is_text && !is_bool) {
    return fail(NimbrookError::sql_execution("unsupported CAST target type: " + target));
  }
  switch (v.kind()) {
    case SqlValue::Kind::Null:
      return SqlValue::null();
    case SqlValue::Kind::Bool:
      if (is_text) return SqlValue::text(v.as_bool() ? "true" : "false");
      if (is_bool) return v;
      // A bool cast to INT or REAL gives 1.0 or 0.0.
      return SqlValue::number(v.as_bool() ? 1.0 : 0.0);
    case SqlValue::Kind::Number: {
      const double x = v.as_number();
      if (is_int) return SqlValue::number(truncate_to_integer(x));
      if (is_real) return v;
      if (is_text) return SqlValue::text(format_number(x));
      return SqlValue::boolean(x != 0.0);  // NaN is true
    }
    case SqlValue::Kind::Text: {
      if (is_text) return v;
      if (is_bool) {
        const std::string& s = v.as_text();
        // The full lower-case mapping sends no non-ASCII character to any of
        // t, r, u, e (the only one landing on ASCII is the Kelvin sign, on
        // k), so comparing ASCII-case-insensitively gives the same answer.
        return SqlValue::boolean(s == "1" || equals_ignore_ascii_case(s, "true"));
      }
      // Text that does not convert to a number gives null rather than an error. For example, "3.9"
      // cast to INT gives 3.0.
      const std::optional<double> x = v.to_f64();
      if (!x) return SqlValue::null();
      return SqlValue::number(is_int ? truncate_to_integer(*x) : *x);
    }
  }
  return SqlValue::null();
}

}  // namespace

// The parse happens at most once per context. A document the reader refuses is cached as JSON
// null, and grammar_only_ is set only when the grammar still accepts it, so callers read
// grammar_only_ only after calling this method.
const util::Json& EvalContext::parsed_doc() {
  if (!parsed_doc_) {
    Result<util::Json> parsed = parse_row_json(doc_);
    parsed_doc_.emplace(parsed ? std::move(*parsed) : util::Json(nullptr));
    grammar_only_ = !parsed && util::is_json_text(doc_);
  }
  return *parsed_doc_;
}

// This calls parsed_doc only for its side effect of setting grammar_only_.
bool EvalContext::doc_is_grammar_only() {
  parsed_doc();
  return grammar_only_;
}

std::optional<SqlValue> EvalContext::planned_field(std::string_view name,
                                                  std::span<const std::string> path) {
  // With no plan, or once the document has been parsed anyway, the cached DOM answers directly and
  // no scan is started.
  if (plan_ == nullptr || parsed_doc_) return std::nullopt;
  const std::optional<std::size_t> index = plan_->find(name);
  if (!index) return std::nullopt;
  // The scan is built on the first planned field and reused for every later field of the same row,
  // so a row's document is scanned at most once.
  if (!fields_) fields_.emplace(*plan_, doc_);
  SqlValue value;
  // A declined scan gives nullopt, and the caller then falls back to the full reader.
  if (!fields_->lookup(*index, path, value)) return std::nullopt;
  return value;
}

SqlValue eval_binop(const SqlValue& a, BinOperator op, const SqlValue& b) {
  switch (op) {
    case BinOperator::Eq:
      return SqlValue::boolean(a.cmp_partial(b) == 0);
    case BinOperator::NotEq: {
      const std::partial_ordering c = a.cmp_partial(b);
      // Written as two tests so that an unordered pair is neither equal nor not-equal.
      return SqlValue::boolean(c < 0 || c > 0);
    }
    case BinOperator::Lt:
      return SqlValue::boolean(a.cmp_partial(b) < 0);
    case BinOperator::Gt:
      return SqlValue::boolean(a.cmp_partial(b) > 0);
    case BinOperator::LtEq:
      return SqlValue::boolean(a.cmp_partial(b) <= 0);
    case BinOperator::GtEq:
      return SqlValue::boolean(a.cmp_partial(b) >= 0);
    case BinOperator::Like:
      // LIKE is false unless both sides are text, whereas ILIKE compares the sort strings of
      // values of any kind.
      if (!a.is_text() || !b.is_text()) return SqlValue::boolean(false);
      return SqlValue::boolean(like_match(a.as_text(), b.as_text()));
    case BinOperator::ILike:
      return SqlValue::boolean(ilike_match(a.to_sort_string(), b.to_sort_string()));
    case BinOperator::And:
    case BinOperator::Or:
      break;  // short-circuited by EvalContext::eval
    case BinOperator::Add:
    case BinOperator::Sub:
    case BinOperator::Mul:
    case BinOperator::Div:
    case BinOperator::Mod: {
      const std::optional<double> x = a.to_f64();
      const std::optional<double> y = b.to_f64();
      // An operand that does not convert to a number makes the whole arithmetic result null.
      if (!x || !y) return SqlValue::null();
      switch (op) {
        case BinOperator::Add:
          return SqlValue::number(*x + *y);
        case BinOperator::Sub:
          return SqlValue::number(*x - *y);
        case BinOperator::Mul:
          return SqlValue::number(*x * *y);
        case BinOperator::Div:
          if (*y == 0.0) return SqlValue::null();  // either zero; NaN is not zero
          return SqlValue::number(*x / *y);
        default:
          // fmod keeps the sign of the dividend, so -7 % 3 gives -1.
          if (*y == 0.0) return SqlValue::null();
          return SqlValue::number(std::fmod(*x, *y));
      }
    }
  }
  // Reached only for And and Or, whose cases break out of the switch.
  assert(false && "eval_binop called with And/Or");
  return SqlValue::null();
}

Result<SqlValue> EvalContext::eval(const Expr& expr) {
  return std::visit(
      Overloaded{
          [&](const Expr::Column& c) -> Result<SqlValue> {
            // pk and doc are matched case-insensitively, and the document is decoded lossily, so
            // invalid UTF-8 still yields text.
            if (equals_ignore_ascii_case(c.name, "pk")) return SqlValue::text(std::string(pk_));
            if (equals_ignore_ascii_case(c.name, "doc")) {
              return SqlValue::text(util::decode_utf8_lossy(doc_));
            }
            // The planned scan is tried before anything forces a full parse.
            if (auto planned = planned_field(c.name, {})) return std::move(*planned);
            const util::Json& d = parsed_doc();
            // grammar_only_ is up to date here because parsed_doc was just called.
            if (grammar_only_) return grammar_path_value(doc_, std::span(&c.name, 1));
            if (!d.is_object()) return SqlValue::null();
            auto it = d.find(c.name);
            if (it == d.end()) return SqlValue::null();
            return json_value_to_sql(*it);
          },
          [&](const Expr::FieldAccess& f) -> Result<SqlValue> {
            // A field reached through any other base is left to the resolver, and without a
            // resolver it is null.
            if (!equals_ignore_ascii_case(f.column, "doc")) {
              if (resolver_ != nullptr) {
                if (std::optional<SqlValue> v = resolver_->resolve(f)) return std::move(*v);
              }
              return SqlValue::null();
            }
            if (!f.path.empty()) {
              // The first path step names the top-level field the plan knows, and the remaining
              // steps are followed inside its value.
              const std::span<const std::string> rest(f.path.begin() + 1, f.path.end());
              if (auto planned = planned_field(f.path.front(), rest)) return std::move(*planned);
            }
            const util::Json& d = parsed_doc();
            if (grammar_only_) return grammar_path_value(doc_, f.path);
            return json_path_value(d, f.path);
          },
          [&](const Expr::StringLit& s) -> Result<SqlValue> { return SqlValue::text(s.value); },
          [&](const Expr::NumberLit& n) -> Result<SqlValue> { return SqlValue::number(n.value); },
          [&](const Expr::BoolLit& b) -> Result<SqlValue> { return SqlValue::boolean(b.value); },
          [&](const Expr::Null&) -> Result<SqlValue> { return SqlValue::null(); },
          [&](const Expr::Star&) -> Result<SqlValue> { return SqlValue::null(); },
          [&](const Expr::WindowFunction&) -> Result<SqlValue> { return SqlValue::null(); },
          [&](const Expr::BinOp&) -> Result<SqlValue> {
            // A run of operators in a loop: each link applies its operator
            // to the value of everything left of it and its right operand.
            const LeftSpine spine(expr);
            SqlValue value = NB_TRY(eval(spine.first_operand()));
            for (std::size_t i = 0; i < spine.size(); ++i) {
              const Expr::BinOp& link = spine.link(i);
              if (link.op == BinOperator::And || link.op == BinOperator::Or) {
                // The right side is skipped once the left side decides.
                const bool decided = is_truthy(value) == (link.op == BinOperator::Or);
                if (decided) {
                  value = SqlValue::boolean(link.op == BinOperator::Or);
                  continue;
                }
                const SqlValue right = NB_TRY(eval(*link.right));
                value = SqlValue::boolean(is_truthy(right));
                continue;
              }
              const SqlValue right = NB_TRY(eval(*link.right));
              // Each link takes the value accumulated so far as its left operand, so a - b - c is
              // computed as (a - b) - c.
              value = eval_binop(value, link.op, right);
            }
            return value;
          },
          [&](const Expr::Not& n) -> Result<SqlValue> {
            const SqlValue v = NB_TRY(eval(*n.expr));
            return SqlValue::boolean(!is_truthy(v));
          },
          [&](const Expr::Function& f) -> Result<SqlValue> {
            return eval_scalar_function(f.name, f.args, *this);
          },
          [&](const Expr::IsNull& n) -> Result<SqlValue> {
            const SqlValue v = NB_TRY(eval(*n.expr));
            // The negated flag flips the test, covering both IS NULL and IS NOT NULL.
            return SqlValue::boolean(v.is_null() != n.negated);
          },
          [&](const Expr::Between& b) -> Result<SqlValue> {
            const SqlValue v = NB_TRY(eval(*b.expr));
            const SqlValue low = NB_TRY(eval(*b.low));
            const SqlValue high = NB_TRY(eval(*b.high));
            // An unordered comparison fails both tests, so it is out of range.
            const bool in_range = v.cmp_partial(low) >= 0 && v.cmp_partial(high) <= 0;
            return SqlValue::boolean(in_range != b.negated);
          },
          [&](const Expr::InList& in) -> Result<SqlValue> {
            const SqlValue v = NB_TRY(eval(*in.expr));
            bool found = false;
            for (const Expr& item : in.list) {
              // Items are evaluated in order only until the first match, so an error in a later
              // item is never reached.
              const SqlValue candidate = NB_TRY(eval(item));
              if (v.cmp_partial(candidate) == 0) {
                found = true;
                break;
              }
            }
            return SqlValue::boolean(found != in.negated);
          },
          [&](const Expr::Case& c) -> Result<SqlValue> {
            std::optional<SqlValue> operand;
            // The CASE operand is evaluated once and compared with each WHEN value; an unordered
            // comparison never matches.
            if (c.operand) operand = NB_TRY(eval(**c.operand));
            for (const WhenClause& when : c.when_clauses) {
              const SqlValue w = NB_TRY(eval(when.condition));
              const bool chosen = operand ? operand->cmp_partial(w) == 0 : is_truthy(w);
              if (chosen) return eval(when.result);
            }
            if (c.else_clause) return eval(**c.else_clause);
            return SqlValue::null();
          },
          [&](const Expr::Cast& c) -> Result<SqlValue> {
            const SqlValue v = NB_TRY(eval(*c.expr));
            return eval_cast(v, c.target_type);
          },
      },
      expr.node);
}

Result<SqlValue> eval_const_expr(const Expr& expr) {
  if (const auto* s = expr.get_if<Expr::StringLit>()) return SqlValue::text(s->value);
  if (const auto* n = expr.get_if<Expr::NumberLit>()) return SqlValue::number(n->value);
  if (const auto* b = expr.get_if<Expr::BoolLit>()) return SqlValue::boolean(b->value);
  if (expr.is<Expr::Null>()) return SqlValue::null();
  // Any other constant expression runs against an empty key and an empty object, so column
  // references in it read as null.
  EvalContext ctx("", "{}");
  return ctx.eval(expr);
}

namespace {

// Keeps, in order and in place, the rows on which `where` is truthy.
template <class Rows>
Status keep_truthy(Rows& rows, const Expr& where) {
  // The plan is built once and shared by every row, and an empty plan is passed as null so that
  // planned_field returns at once.
  const FieldPlan plan(where);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EvalContext ctx(rows[i].pk, rows[i].doc, plan.empty() ? nullptr : &plan);
    const SqlValue v = NB_TRY(ctx.eval(where));
    if (!is_truthy(v)) continue;
    // Kept rows are moved down over the gaps, which preserves their order.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

}  // namespace

Result<std::vector<VisibleRow>> filter_rows(std::vector<VisibleRow> rows, const Expr& where) {
  NB_TRY(keep_truthy(rows, where));
  return rows;
}

Status keep_rows_where(std::pmr::vector<RowView>& rows, const Expr& where,
                       util::WorkerPool* workers) {
  // Evaluation stays serial without a pool, with fewer rows than two parts, or when the expression
  // needs more than the row itself.
  if (workers == nullptr || rows.size() < 2 * kRowsPerPart || !expr_reads_row_alone(where)) {
    return keep_truthy(rows, where);
  }
  const FieldPlan plan(where);
  // Workers write only their own row's flag, and compaction runs after every part has finished, so
  // the rows are untouched if any part fails.
  std::vector<std::uint8_t> keep(rows.size());
  NB_TRY(util::visit_in_parts(
      workers, rows.size(), kRowsPerPart, [&](std::size_t i, std::size_t) -> Status {
        EvalContext ctx(rows[i].pk, rows[i].doc, plan.empty() ? nullptr : &plan);
        const SqlValue v = NB_TRY(ctx.eval(where));
        keep[i] = is_truthy(v) ? 1 : 0;
        return {};
      }));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (keep[i] == 0) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

}  // namespace nimbrook::sql
