// UPDATE and DELETE. Both read a snapshot of the table (with the statement's
// own AS OF and VALID AT, which only choose the rows), keep the rows the
// WHERE clause passes, and write every chosen row through write_put with the
// full validity interval. They leave posting lists and buckets alone.
#include <algorithm>
#include <string>
#include <vector>

#include "sql/eval/sql_json.h"
#include "sql/exec/catalog.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/object_members.h"
#include "sql/exec/statements.h"
#include "sql/parser/ascii_case.h"
#include "util/json_writer.h"

namespace nimbrook::sql {

namespace {

Result<std::vector<VisibleRow>> chosen_rows(Db& db, SqlSession& s, const std::string& table,
                                            const std::optional<Expr>& filter,
                                            std::optional<std::uint64_t> as_of,
                                            std::optional<std::uint64_t> valid_at) {
  NB_TRY(validate_identifier_kind("table", table));
  NB_TRY(load_table_schema(db, s, table));
  std::vector<VisibleRow> rows = NB_TRY(scan_visible_rows(db, s, table, as_of, valid_at));
  if (filter) rows = NB_TRY(filter_rows(std::move(rows), *filter));
  return rows;
}

// The document after SET c1 = e1, c2 = e2, ...: every expression sees the row
// as read; a document that does not parse counts as {}; one that parses but
// is not an object is written back unchanged (compact). The object is
// written compactly with its keys in order, and every member that no
// assignment names keeps its stored text.
Result<std::string> assigned_document(const VisibleRow& row,
                                      const std::vector<Assignment>& assignments) {
  auto parsed = util::parse_json(row.doc, util::DuplicateKeys::KeepLast);
  if (parsed && !parsed->is_object()) {
    return util::write_json(*parsed, util::JsonLayout::Compact, util::KeyOrder::Sorted);
  }
  EvalContext ctx(row.pk, row.doc);
  std::vector<MemberText> assigned;
  assigned.reserve(assignments.size());
  for (const Assignment& assignment : assignments) {
    const util::Json value = sql_value_to_json(NB_TRY(ctx.eval(assignment.value)));
    assigned.emplace_back(assignment.column,
                          util::write_json(value, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  return replace_object_members(parsed ? std::string_view(row.doc) : "{}", assigned);
}

// The document given by SET doc = e: a text holding one JSON value.
Result<std::string> doc_assignment(const VisibleRow& row, const Expr& set_doc) {
  EvalContext ctx(row.pk, row.doc);
  const SqlValue value = NB_TRY(ctx.eval(set_doc));
  if (!value.is_text()) {
    return fail(NimbrookError::sql_execution("UPDATE SET doc must evaluate to a string"));
  }
  NB_TRY(validate_json_bytes(value.as_text()));
  return value.as_text();
}

}  // namespace

Result<SqlResult> execute_update(Db& db, SqlSession& s, const Statement::Update& st) {
  // SET doc = e replaces the whole document, which leaves nothing for other
  // assignments to change: such a mix is refused rather than half done.
  const bool sets_doc = !st.set_doc.is<Expr::Null>() ||
                        std::ranges::any_of(st.set_assignments, [](const Assignment& a) {
                          return equals_ignore_ascii_case(a.column, "doc");
                        });
  if (sets_doc && !st.set_assignments.empty()) {
    return fail(NimbrookError::sql_execution("UPDATE cannot combine SET doc with other assignments"));
  }
  const std::vector<VisibleRow> rows =
      NB_TRY(chosen_rows(db, s, st.table, st.filter, st.as_of, st.valid_at));
  std::optional<std::uint64_t> last_ts;
  std::uint64_t count = 0;
  for (const VisibleRow& row : rows) {
    std::string document = st.set_assignments.empty()
                               ? NB_TRY(doc_assignment(row, st.set_doc))
                               : NB_TRY(assigned_document(row, st.set_assignments));
    if (auto ts = NB_TRY(write_put(db, s, row_key(st.table, row.pk), std::move(document)))) {
      last_ts = ts;
    }
    ++count;
  }
  return SqlResult::Affected{last_ts, "updated " + std::to_string(count) + " row(s)", count};
}

Result<SqlResult> execute_delete(Db& db, SqlSession& s, const Statement::Delete& st) {
  const std::vector<VisibleRow> rows =
      NB_TRY(chosen_rows(db, s, st.table, st.filter, st.as_of, st.valid_at));
  std::optional<std::uint64_t> last_ts;
  for (const VisibleRow& row : rows) {
    if (auto ts = NB_TRY(write_put(db, s, row_key(st.table, row.pk), std::string()))) last_ts = ts;
  }
  return SqlResult::Affected{last_ts, "deleted " + std::to_string(rows.size()) + " row(s)",
                             rows.size()};
}

}  // namespace nimbrook::sql
