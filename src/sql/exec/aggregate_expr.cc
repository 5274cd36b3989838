#include "sql/exec/aggregate_expr.h"

#include <cassert>
#include <utility>

#include "sql/eval/eval_context.h"
#include "sql/eval/sql_json.h"
#include "sql/exec/display_name.h"
#include "sql/parser/ascii_case.h"
#include "sql/parser/expr_classify.h"

namespace nimbrook::sql {

namespace {

// How `eval_aggregate_expr` reads a node.
enum class Role {
  FirstRow,   // evaluated on the group's first row
  Aggregate,  // an aggregate call over the group's rows
  Composite,  // its parts over the group, then itself on their literals
};

Role role_of(const Expr& expr) {
  if (const auto* call = expr.get_if<Expr::Function>()) {
    return is_aggregate_function(call->name) ? Role::Aggregate : Role::Composite;
  }
  if (expr.is<Expr::BinOp>() || expr.is<Expr::Cast>() || expr.is<Expr::Case>()) {
    return Role::Composite;
  }
  return Role::FirstRow;
}

// Calls `visit` on each part of a composite node, in evaluation order. The
// parts of a run of operators are its first operand and each link's right
// operand, taken in a loop: the inner links are no parts of their own.
template <class Visit>
void for_each_part(const Expr& expr, Visit&& visit) {
  if (expr.is<Expr::BinOp>()) {
    const LeftSpine spine(expr);
    visit(spine.first_operand());
    for (std::size_t i = 0; i < spine.size(); ++i) visit(*spine.link(i).right);
  } else if (const auto* c = expr.get_if<Expr::Cast>()) {
    visit(*c->expr);
  } else if (const auto* k = expr.get_if<Expr::Case>()) {
    if (k->operand) visit(**k->operand);
    for (const WhenClause& when : k->when_clauses) {
      visit(when.condition);
      visit(when.result);
    }
    if (k->else_clause) visit(**k->else_clause);
  } else if (const auto* f = expr.get_if<Expr::Function>()) {
    for (const Expr& arg : f->args) visit(arg);
  }
}

bool needs_timestamp(AggregateKind kind) {
  return kind == AggregateKind::First || kind == AggregateKind::Last;
}

// Feeds one row's values of `call` into `accumulator`.
Status feed_aggregate(const Expr::Function& call, AggregateKind kind, AggregateAccumulator& accumulator,
            EvalContext& ctx) {
  const std::vector<Expr>& args = call.args;
  if (kind == AggregateKind::Count && !args.empty() && args[0].is<Expr::Star>()) {
    accumulator.add_row();
    return {};
  }
  if (needs_timestamp(kind)) {
    if (args.size() < 2) return {};  // refused when the group's value is read
    const SqlValue value = NB_TRY(ctx.eval(args[0]));
    const SqlValue timestamp = NB_TRY(ctx.eval(args[1]));
    accumulator.add_timed(value, timestamp);
    return {};
  }
  if (args.empty()) return {};  // no argument: no values
  const SqlValue value = NB_TRY(ctx.eval(args[0]));
  accumulator.add(value);
  return {};
}

// The value of a composite node's part as a literal expression.
Result<Expr> literal_of(const Expr& part, const GroupState& group) {
  const SqlValue value = NB_TRY(eval_aggregate_expr(part, group));
  return to_literal(value);
}

// The value of a node whose parts are all literals, on an empty row.
Result<SqlValue> eval_on_literals(const Expr& literal) {
  EvalContext empty_row("", "{}");
  return empty_row.eval(literal);
}

// A run of operators over the group, in a loop from its first operand up:
// each link is applied to the literal of the value left of it and the
// literal of its right operand, exactly as if every link were a composite
// node of its own (both operands evaluated, left first, before the link).
Result<SqlValue> eval_operator_run(const Expr& expr, const GroupState& group) {
  const LeftSpine spine(expr);
  SqlValue value = NB_TRY(eval_aggregate_expr(spine.first_operand(), group));
  for (std::size_t i = 0; i < spine.size(); ++i) {
    const Expr::BinOp& link = spine.link(i);
    const SqlValue right = NB_TRY(eval_aggregate_expr(*link.right, group));
    value = NB_TRY(eval_on_literals(Expr::binop(to_literal(value), link.op, to_literal(right))));
  }
  return value;
}

// A composite node other than a binary operation with every part replaced
// by the literal of its value over the group.
Result<Expr> literal_form(const Expr& expr, const GroupState& group) {
  assert(!expr.is<Expr::BinOp>() && "operator runs are evaluated by eval_operator_run");
  if (const auto* c = expr.get_if<Expr::Cast>()) {
    Expr operand = NB_TRY(literal_of(*c->expr, group));
    return Expr::Cast{std::move(operand), c->target_type};
  }
  if (const auto* k = expr.get_if<Expr::Case>()) {
    Expr::Case out;
    if (k->operand) {
      Expr operand = NB_TRY(literal_of(**k->operand, group));
      out.operand = Box<Expr>(std::move(operand));
    }
    for (const WhenClause& when : k->when_clauses) {
      Expr condition = NB_TRY(literal_of(when.condition, group));
      Expr result = NB_TRY(literal_of(when.result, group));
      out.when_clauses.push_back(WhenClause{std::move(condition), std::move(result)});
    }
    if (k->else_clause) {
      Expr otherwise = NB_TRY(literal_of(**k->else_clause, group));
      out.else_clause = Box<Expr>(std::move(otherwise));
    }
    return Expr(std::move(out));
  }
  const auto& f = expr.as<Expr::Function>();
  Expr::Function out{f.name, {}};
  for (const Expr& arg : f.args) {
    Expr literal = NB_TRY(literal_of(arg, group));
    out.args.push_back(std::move(literal));
  }
  return Expr(std::move(out));
}

// The separator of STRING_AGG / GROUP_CONCAT: its second argument when that
// is a constant text, "," otherwise.
Result<std::string> separator_of(const Expr::Function& call) {
  if (call.args.size() < 2) return std::string(",");
  const SqlValue value = NB_TRY(eval_const_expr(call.args[1]));
  return value.is_text() ? value.as_text() : std::string(",");
}

}  // namespace

void AggregatePlan::add(const Expr& expr) {
  switch (role_of(expr)) {
    case Role::FirstRow:
      if (slot_.emplace(&expr, first_row_parts_.size()).second) first_row_parts_.push_back(&expr);
      return;
    case Role::Aggregate: {
      const auto& call = expr.as<Expr::Function>();
      if (slot_.emplace(&expr, calls_.size()).second) {
        calls_.push_back(Call{&call, *aggregate_kind(call.name)});
      }
      return;
    }
    case Role::Composite:
      for_each_part(expr, [&](const Expr& part) { add(part); });
      return;
  }
}

GroupState::GroupState(const AggregatePlan& plan) : plan_(&plan) {
  slots_.reserve(plan.calls_.size());
  for (const AggregatePlan::Call& call : plan.calls_) {
    slots_.push_back(Slot{AggregateAccumulator(call.kind), std::nullopt});
  }
}

void GroupState::copy_first_document(std::string_view pk, EvalContext& ctx) {
  if (ctx.parsed_doc().is_object()) {
    first_document_ = ctx.parsed_doc();
    return;
  }
  if (!ctx.doc_is_grammar_only()) return;
  // JSON that the reader refuses only for bounds of its own: read by the
  // grammar, as deep as a DOM may nest.
  Result<util::Json> read =
      util::parse_json_by_grammar(ctx.doc(), util::DuplicateKeys::KeepLast, kMaxRowJsonDepth);
  if (!read) {
    first_document_error_ = NimbrookError::sql_execution(
        "document of row " + std::string(pk) + " nests too deeply to copy into a grouped row");
  } else if (read->is_object()) {
    first_document_ = std::move(*read);
  }
}

void GroupState::add_row(std::string_view pk, EvalContext& ctx) {
  if (rows_ == 0) {
    first_pk_ = pk;
    first_row_values_.reserve(plan_->first_row_parts_.size());
    for (const Expr* part : plan_->first_row_parts_) first_row_values_.push_back(ctx.eval(*part));
    if (plan_->copies_document_) copy_first_document(pk, ctx);
  }
  ++rows_;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.error) continue;  // the first error is the one reported
    const AggregatePlan::Call& call = plan_->calls_[i];
    Status fed = feed_aggregate(*call.call, call.kind, slot.accumulator, ctx);
    if (!fed) slot.error = std::move(fed).error();
  }
}

Result<SqlValue> eval_aggregate_expr(const Expr& expr, const GroupState& group) {
  const AggregatePlan& plan = *group.plan_;
  switch (role_of(expr)) {
    case Role::FirstRow: {
      if (!group.has_rows()) return SqlValue::null();
      const auto slot = plan.slot_.find(&expr);
      assert(slot != plan.slot_.end() && "expression not in the group's plan");
      return group.first_row_values_[slot->second];
    }
    case Role::Aggregate: {
      const auto slot = plan.slot_.find(&expr);
      assert(slot != plan.slot_.end() && "expression not in the group's plan");
      const AggregatePlan::Call& call = plan.calls_[slot->second];
      const GroupState::Slot& state = group.slots_[slot->second];
      if (state.error) return fail(*state.error);
      if (call.kind == AggregateKind::First && call.call->args.size() < 2) {
        return fail(NimbrookError::sql_execution(
            "FIRST() requires 2 arguments: FIRST(value, timestamp)"));
      }
      if (call.kind == AggregateKind::Last && call.call->args.size() < 2) {
        return fail(NimbrookError::sql_execution(
            "LAST() requires 2 arguments: LAST(value, timestamp)"));
      }
      std::string separator;
      if (call.kind == AggregateKind::StringAgg) separator = NB_TRY(separator_of(*call.call));
      return state.accumulator.result(separator);
    }
    case Role::Composite: {
      if (expr.is<Expr::BinOp>()) return eval_operator_run(expr, group);
      const Expr literal = NB_TRY(literal_form(expr, group));
      return eval_on_literals(literal);
    }
  }
  return SqlValue::null();
}

std::string aggregate_display_name(const Expr& expr) {
  const auto* call = expr.get_if<Expr::Function>();
  if (call == nullptr || !is_aggregate_function(call->name)) return expr_display_name(expr);
  std::string name(call->name);
  for (char& c : name) c = ascii_lower(c);
  if (call->args.size() == 1 && !call->args[0].is<Expr::Star>()) {
    name += "_" + expr_display_name(call->args[0]);
  }
  return name;
}

}  // namespace nimbrook::sql
