// Evaluation of expressions over a group of rows (`eval_aggregate_expr`)
// and the output names of grouped items (`aggregate_display_name`).
//
// An expression over a group is read node by node: an aggregate call
// (`is_aggregate_function`) aggregates its first argument over the group's
// rows; a binary operation, CAST, CASE or other function call evaluates its
// parts over the group and applies itself to their values as literals on an
// empty row (pk "", document "{}"), a run of one operator link by link in a
// loop, however long; anything else (columns, field accesses,
// literals, NOT, IS NULL, BETWEEN, IN, `*`, window calls) is evaluated on the
// group's first row, NULL for an empty group.
//
// The rows are read in one pass: an `AggregatePlan` names every aggregate
// call and first-row expression of the select list and HAVING, and each
// `GroupState` is fed its rows in order, evaluating those parts once per
// row in the row's own context. An evaluation error is kept where it
// happened and returned when `eval_aggregate_expr` reaches that part, so
// errors surface in the same order as evaluating part by part would give.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/sql_value.h"
#include "sql/exec/aggregate.h"
#include "sql/parser/ast.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

class GroupState;

// The parts of a statement's expressions that are read per row.
class AggregatePlan {
 public:
  // Registers the aggregate calls and first-row parts of `expr`. The
  // expression must outlive the plan.
  void add(const Expr& expr);
  // The first row's document is copied into the output (a `*` item).
  void copy_first_document() { copies_document_ = true; }

 private:
  friend class GroupState;
  friend Result<SqlValue> eval_aggregate_expr(const Expr&, const GroupState&);

  struct Call {
    const Expr::Function* call;
    AggregateKind kind;
  };
  std::vector<Call> calls_;
  std::vector<const Expr*> first_row_parts_;
  std::unordered_map<const Expr*, std::size_t> slot_;  // node -> index in its list
  bool copies_document_ = false;
};

// The rows of one group as its plan needs them: the first row's pk, parts
// and document, and one accumulator per aggregate call.
class GroupState {
 public:
  // An empty group. `plan` must outlive the state.
  explicit GroupState(const AggregatePlan& plan);

  // Feeds the next row of the group.
  void add_row(std::string_view pk, EvalContext& ctx);

  bool has_rows() const { return rows_ > 0; }
  std::uint64_t row_count() const { return rows_; }
  // The pk of the first row; empty for an empty group.
  const std::string& first_pk() const { return first_pk_; }
  // The first row's document when it is a JSON object and the plan copies
  // it; none otherwise.
  const std::optional<util::Json>& first_document() const { return first_document_; }
  // Why the first row's document, a JSON object, could not be copied: it
  // nests deeper than a DOM is made (kMaxRowJsonDepth).
  const std::optional<NimbrookError>& first_document_error() const { return first_document_error_; }

 private:
  friend Result<SqlValue> eval_aggregate_expr(const Expr&, const GroupState&);

  struct Slot {
    AggregateAccumulator accumulator;
    std::optional<NimbrookError> error;  // the first row error of its argument
  };
  const AggregatePlan* plan_;
  std::uint64_t rows_ = 0;
  std::string first_pk_;
  // Sets first_document_ (or first_document_error_) from the first row.
  void copy_first_document(std::string_view pk, EvalContext& ctx);

  std::optional<util::Json> first_document_;
  std::optional<NimbrookError> first_document_error_;
  std::vector<Result<SqlValue>> first_row_values_;
  std::vector<Slot> slots_;
};

// The value of `expr` over the group, or the first error met on the way
// (also "FIRST() requires 2 arguments: FIRST(value, timestamp)" and its
// LAST twin). REQUIRES: `expr` was added to the group's plan.
[[nodiscard]] Result<SqlValue> eval_aggregate_expr(const Expr& expr, const GroupState& group);

// An aggregate call: its name in lower case, followed by "_" and the
// display name of its argument when it has exactly one that is not `*`
// (sum_amount, count, first). Anything else: `expr_display_name`.
std::string aggregate_display_name(const Expr& expr);

}  // namespace nimbrook::sql
