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
#include <vector>

#include "sql/eval/doc_fields.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/sql_value.h"
#include "sql/parser/ast.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

struct JoinedRow {
  std::string pk;
  const RowView* left = nullptr;   // null: no left partner
  const RowView* right = nullptr;  // null: no right partner
};

// The names by which expressions reach the two sides, and the fields of
// the sides' documents that the statement reads through them (the first
// step of each path: f for t.f.g).
struct JoinNames {
  std::string left;
  std::string right;
  std::optional<std::string> right_alias;
  FieldPlan side_fields;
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
  // when the side row changes). Without them, the fields of
  // `names.side_fields` are read from a side by one pass over its document
  // (doc_fields.h) rather than by parsing it. `names`, the rows and the
  // slots must outlive the scope.
  JoinedRowScope(const JoinNames& names, std::string_view pk, const RowView* left,
                 const RowView* right, bool with_document,
                 std::optional<util::Json>* left_parsed = nullptr,
                 std::optional<util::Json>* right_parsed = nullptr);
  JoinedRowScope(const JoinedRowScope&) = delete;
  JoinedRowScope& operator=(const JoinedRowScope&) = delete;

  EvalContext& context() { return ctx_; }

  std::optional<SqlValue> resolve(const Expr::FieldAccess& access) override;

 private:
  // What the scope knows of one side's document.
  struct Side {
    const RowView* row;
    std::optional<util::Json> own_parsed;
    std::optional<util::Json>* parsed;  // own_parsed, or the caller's slot
    std::optional<DocFields> fields;    // with the own slot only
  };
  // The value of `path` in the side's document.
  SqlValue side_value(Side& side, const std::vector<std::string>& path);

  const JoinNames& names_;
  Side left_;
  Side right_;
  std::string joined_doc_;
  EvalContext ctx_;
};

}  // namespace nimbrook::sql
