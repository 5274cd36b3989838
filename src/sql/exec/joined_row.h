// A joined row and how expressions see it.
//
// A `JoinedRow` pairs a row of the left table with a row of the right one;
// either side may be missing (an outer join's unmatched row). Expressions
// evaluated on it see the pk of the pair and the joined document
// {"left_doc": L, "right_doc": R} (each side's document as JSON, a document
// that is not JSON as a string, a missing side as null), so `left_doc`,
// `right_doc`, `doc.left_doc.f` and `doc.right_doc.f` read the sides.
// Besides, a field access whose base is the left or right table's name (or
// the right table's alias), ASCII case ignored, reads that side: `t.pk` is
// its pk and `t.f.g` the path f.g in its document; both are NULL on a
// missing side. When both tables have the same name, the left side answers.
// The base `doc` always means the joined document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/eval/eval_context.h"
#include "sql/eval/sql_value.h"
#include "sql/parser/ast.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

struct JoinedRow {
  std::string pk;
  const VisibleRow* left = nullptr;   // null: no left partner
  const VisibleRow* right = nullptr;  // null: no right partner
};

// The names by which expressions reach the two sides.
struct JoinNames {
  std::string left;
  std::string right;
  std::optional<std::string> right_alias;
};

// The joined document of two side documents ("null" stands for a missing
// side): compact, the two keys in this order, each side's object keys in
// byte order.
std::string build_joined_doc(std::string_view left_doc, std::string_view right_doc);

// Whether evaluating `expr` may read the joined document (a column other
// than pk, or a field access on doc). When it cannot, a joined row's
// context is built without the document.
bool expr_reads_document(const Expr& expr);

// The evaluation context of one joined row. Not movable: the context
// borrows the scope's own members.
class JoinedRowScope final : public FieldResolver {
 public:
  // `with_document`: build the joined document (needed when an expression
  // reads it, see `expr_reads_document`); otherwise the context's document
  // is empty. `left_parsed` / `right_parsed`, when given, are slots that
  // keep a side's parsed document beyond this scope (the caller resets them
  // when the side row changes). `names`, the rows and the slots must
  // outlive the scope.
  JoinedRowScope(const JoinNames& names, std::string_view pk, const VisibleRow* left,
                 const VisibleRow* right, bool with_document,
                 std::optional<util::Json>* left_parsed = nullptr,
                 std::optional<util::Json>* right_parsed = nullptr);
  JoinedRowScope(const JoinedRowScope&) = delete;
  JoinedRowScope& operator=(const JoinedRowScope&) = delete;

  EvalContext& context() { return ctx_; }

  std::optional<SqlValue> resolve(const Expr::FieldAccess& access) override;

 private:
  // The side's document, parsed at first use (JSON null when it does not
  // parse).
  const util::Json& parsed_side(const VisibleRow& row, std::optional<util::Json>& slot);

  const JoinNames& names_;
  const VisibleRow* left_;
  const VisibleRow* right_;
  std::optional<util::Json> own_left_parsed_;
  std::optional<util::Json> own_right_parsed_;
  std::optional<util::Json>& left_parsed_;
  std::optional<util::Json>& right_parsed_;
  std::string joined_doc_;
  EvalContext ctx_;
};

}  // namespace nimbrook::sql
