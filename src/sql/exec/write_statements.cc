// UPDATE and DELETE. Both read a snapshot of the table (with the statement's
// own AS OF and VALID AT, which only choose the rows), keep the rows the
// WHERE clause passes, and write every chosen row through write_put with the
// full validity interval. They leave posting lists and buckets alone.
//
// A WHERE clause that is exactly pk = 'literal' reads that one key instead
// of the table, as the SELECT pipeline does. The rows are read as views into
// the scan and written in batches (row_write_batch.h), each as write_put
// alone would write it.
#include <algorithm>
#include <string>
#include <vector>

#include "sql/eval/doc_fields.h"
#include "sql/eval/sql_json.h"
#include "sql/exec/catalog.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/object_members.h"
#include "sql/exec/row_write_batch.h"
#include "sql/exec/select_target.h"
#include "sql/exec/statements.h"
#include "sql/parser/ascii_case.h"
#include "sql/parser/expr_classify.h"
#include "util/json_scan.h"
#include "util/json_writer.h"

namespace nimbrook::sql {

namespace {

// The rows the statement writes, as views into what was read: the one
// row of pk = 'literal', which passes the WHERE clause by itself, or the
// rows of a scan that the WHERE clause keeps.
Result<SourceRows> chosen_rows(Db& db, SqlSession& s, const std::string& table,
                               const std::optional<Expr>& filter,
                               std::optional<std::uint64_t> as_of,
                               std::optional<std::uint64_t> valid_at) {
  NB_TRY(validate_identifier_kind("table", table));
  NB_TRY(load_table_schema(db, s, table));
  const std::optional<std::string> pk = extract_pk_eq_literal(filter);
  SourceRows rows = NB_TRY(fetch_rows_for_table(db, s, table, pk, ReadTimes{as_of, valid_at}));
  if (filter && !pk) NB_TRY(keep_rows_where(rows.rows(), *filter));
  return rows;
}

// The document after SET c1 = e1, c2 = e2, ...: every expression sees the row
// as read; a document that does not parse counts as {}; one that parses but
// is not an object is written back unchanged (compact). The object is
// written compactly with its keys in order, and every member that no
// assignment names keeps its stored text. One validating pass over the
// text tells most documents apart; the full reader decides where that pass
// cannot vouch.
Result<std::string> assigned_document(const RowView& row,
                                      const std::vector<Assignment>& assignments,
                                      const FieldPlan& plan) {
  bool is_object = false;
  bool parses = util::scan_object_members(row.doc, is_object,
                                          [](const util::JsonStringToken&, std::string_view) {});
  if (!parses || !is_object) {
    std::string canonical;
    if (parses && util::append_canonical_json(row.doc, canonical)) return canonical;
    auto parsed = util::parse_json(row.doc, util::DuplicateKeys::KeepLast);
    if (parsed && !parsed->is_object()) {
      return util::write_json(*parsed, util::JsonLayout::Compact, util::KeyOrder::Sorted);
    }
    parses = parsed.has_value();
  }
  EvalContext ctx(row.pk, row.doc, plan.empty() ? nullptr : &plan);
  std::vector<MemberText> assigned;
  assigned.reserve(assignments.size());
  for (const Assignment& assignment : assignments) {
    const util::Json value = sql_value_to_json(NB_TRY(ctx.eval(assignment.value)));
    assigned.emplace_back(assignment.column,
                          util::write_json(value, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  return replace_object_members(parses ? row.doc : "{}", assigned);
}

// The document given by SET doc = e: a text holding one JSON value.
Result<std::string> doc_assignment(const RowView& row, const Expr& set_doc,
                                   const FieldPlan& plan) {
  EvalContext ctx(row.pk, row.doc, plan.empty() ? nullptr : &plan);
  const SqlValue value = NB_TRY(ctx.eval(set_doc));
  if (!value.is_text()) {
    return fail(NimbrookError::sql_execution("UPDATE SET doc must evaluate to a string"));
  }
  NB_TRY(validate_json_bytes(value.as_text()));
  return value.as_text();
}

// The fields of the documents that the SET list reads.
FieldPlan update_field_plan(const Statement::Update& st) {
  FieldPlan plan;
  if (st.set_assignments.empty()) plan.add(st.set_doc);
  for (const Assignment& assignment : st.set_assignments) plan.add(assignment.value);
  return plan;
}

// The document UPDATE writes for `row`: its SET assignments applied, or the
// text of SET doc = e.
Result<std::string> updated_document(const RowView& row, const Statement::Update& st,
                                     const FieldPlan& plan) {
  return st.set_assignments.empty() ? doc_assignment(row, st.set_doc, plan)
                                    : assigned_document(row, st.set_assignments, plan);
}

}  // namespace

Status check_update_assignments(const Statement::Update& st) {
  // SET doc = e replaces the whole document, which leaves nothing for other
  // assignments to change: such a mix is refused rather than half done.
  const bool sets_doc = !st.set_doc.is<Expr::Null>() ||
                        std::ranges::any_of(st.set_assignments, [](const Assignment& a) {
                          return equals_ignore_ascii_case(a.column, "doc");
                        });
  if (sets_doc && !st.set_assignments.empty()) {
    return fail(NimbrookError::sql_execution("UPDATE cannot combine SET doc with other assignments"));
  }
  return {};
}

Result<SqlResult> execute_update(Db& db, SqlSession& s, const Statement::Update& st) {
  NB_TRY(check_update_assignments(st));
  SourceRows rows = NB_TRY(chosen_rows(db, s, st.table, st.filter, st.as_of, st.valid_at));
  const FieldPlan plan = update_field_plan(st);
  RowWriteBatch out(db, s, st.table);
  for (const RowView& row : rows.rows()) {
    Result<std::string> document = updated_document(row, st, plan);
    if (!document) return fail(out.flush_then(std::move(document.error())));
    NB_TRY(out.add(row.pk, std::move(*document)));
  }
  NB_TRY(out.flush());
  return SqlResult::Affected{out.last_commit_ts(),
                             "updated " + std::to_string(out.count()) + " row(s)", out.count()};
}

Result<SqlResult> execute_delete(Db& db, SqlSession& s, const Statement::Delete& st) {
  SourceRows rows = NB_TRY(chosen_rows(db, s, st.table, st.filter, st.as_of, st.valid_at));
  RowWriteBatch out(db, s, st.table);
  for (const RowView& row : rows.rows()) NB_TRY(out.add(row.pk, std::string()));
  NB_TRY(out.flush());
  return SqlResult::Affected{out.last_commit_ts(),
                             "deleted " + std::to_string(out.count()) + " row(s)", out.count()};
}

}  // namespace nimbrook::sql
