// Evaluation of one expression against one row. An `EvalContext` borrows the
// row's pk and document bytes and parses the document lazily, at most once,
// the first time an expression reads a document field; reading only pk and
// doc never parses it. Given a FieldPlan, it reads the planned fields
// without parsing the document into a DOM (see doc_fields.h). A document
// that is JSON but that the reader refuses for bounds of its own (deeper
// nesting, a number beyond a double's range, a lone surrogate escape) is
// read from its text by the grammar (grammar_path_value). A document that is
// not JSON reads as the JSON null value: its fields are NULL, never an
// error. Evaluation is pure: it reads only the row and never touches
// storage.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "sql/eval/doc_fields.h"
#include "sql/eval/sql_value.h"
#include "sql/parser/ast.h"
#include "util/json_reader.h"

namespace nimbrook::util {
class WorkerPool;
}  // namespace nimbrook::util

namespace nimbrook::sql {

// Answers field accesses whose base is not `doc` for rows that know more
// names than the plain rule (a joined row resolves its tables' names).
class FieldResolver {
 public:
  // The value of `access` on the row, or none when its base is not a name
  // the resolver knows (the plain rule then gives NULL).
  virtual std::optional<SqlValue> resolve(const Expr::FieldAccess& access) = 0;

 protected:
  ~FieldResolver() = default;
};

class EvalContext {
 public:
  // Borrows `pk` and `doc`; both must outlive the context.
  EvalContext(std::string_view pk, std::string_view doc) : pk_(pk), doc_(doc) {}
  // As above; field accesses whose base is not `doc` are first offered to
  // `resolver`, which must outlive the context.
  EvalContext(std::string_view pk, std::string_view doc, FieldResolver* resolver)
      : pk_(pk), doc_(doc), resolver_(resolver) {}
  // As above, and reads the fields `plan` names (it must outlive the
  // context too) with one DOM-free pass over the document, falling back to
  // the full reader wherever that pass cannot vouch for the answer. The
  // values are the same either way.
  EvalContext(std::string_view pk, std::string_view doc, const FieldPlan* plan)
      : pk_(pk), doc_(doc), plan_(plan) {}

  // The value of `expr` on this row, or the first error of the expression
  // (an unsupported CAST target, or an error of the function library).
  // Takes a run of one operator in a loop; recurses only as deep as the tree
  // nests, which the parser bounds.
  [[nodiscard]] Result<SqlValue> eval(const Expr& expr);

  std::string_view pk() const { return pk_; }
  std::string_view doc() const { return doc_; }

  // The row's document, parsed at the first call as a row text
  // (parse_row_json; JSON null when it does not parse) and kept for the life
  // of the context.
  const util::Json& parsed_doc();
  // Whether the document is JSON that only the grammar reads: parsed_doc()
  // is then null although the document is not.
  bool doc_is_grammar_only();
  // Whether the document has been parsed yet.
  bool has_parsed_doc() const { return parsed_doc_.has_value(); }

 private:
  // The value of document field `name` followed along `path` through the
  // plan's pass, or none when that field is not planned or the pass cannot
  // vouch for the document.
  std::optional<SqlValue> planned_field(std::string_view name, std::span<const std::string> path);

  std::string_view pk_;
  std::string_view doc_;
  std::optional<util::Json> parsed_doc_;
  bool grammar_only_ = false;  // set with parsed_doc_
  FieldResolver* resolver_ = nullptr;
  const FieldPlan* plan_ = nullptr;
  std::optional<DocFields> fields_;  // filled at the first planned lookup
};

// The scalar function library (defined with it, not here): the value of the
// function `name` (as written; matched case-insensitively) applied to the
// argument expressions, which it evaluates in `ctx` as far as it needs them.
// Fails with "unknown function: <name>" and with the library's own errors.
[[nodiscard]] Result<SqlValue> eval_scalar_function(std::string_view name,
                                                    const std::vector<Expr>& args,
                                                    EvalContext& ctx);

// A binary operator other than And/Or applied to two values: comparisons
// through `cmp_partial` (never NULL), LIKE/ILIKE, and arithmetic on the
// numeric views (NULL when either side has none, or on a zero divisor).
// REQUIRES: op is neither And nor Or.
SqlValue eval_binop(const SqlValue& a, BinOperator op, const SqlValue& b);

// A row as the SELECT stages read it: views of a pk and a document that
// live elsewhere (a table scan, the session's staged writes, owned rows).
struct RowView {
  std::string_view pk;
  std::string_view doc;
};

// One table row as SQL execution passes it along.
struct VisibleRow {
  std::string pk;
  std::string doc;
  RowView view() const { return {pk, doc}; }
  friend bool operator==(const VisibleRow&, const VisibleRow&) = default;
};


// The value of a constant expression: literals directly, anything else
// evaluated on a row with pk "" and document "{}" (so pk is "", doc is "{}",
// other columns NULL, and functions such as NOW work).
[[nodiscard]] Result<SqlValue> eval_const_expr(const Expr& expr);

// The rows whose evaluation of `where` is truthy, in input order, each with
// its own fresh context; the first evaluation error drops every row and is
// returned.
[[nodiscard]] Result<std::vector<VisibleRow>> filter_rows(std::vector<VisibleRow> rows,
                                                          const Expr& where);
// The same, in place: `rows` keeps the rows whose value is truthy. With
// `workers`, many rows and an expression that reads the row alone
// (expr_reads_row_alone), parts of the rows are judged side by side; the
// rows kept and the error returned are the same.
[[nodiscard]] Status keep_rows_where(std::pmr::vector<RowView>& rows, const Expr& where,
                                     util::WorkerPool* workers = nullptr);

// The fewest rows a part judged on a thread of its own gets: below it the
// hand-over costs about what the part takes.
inline constexpr std::size_t kRowsPerPart = 2048;

}  // namespace nimbrook::sql
