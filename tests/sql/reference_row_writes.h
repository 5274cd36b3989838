// The general path of UPDATE, DELETE and COMMIT, kept as the reference that
// their own paths are compared with: the whole table scanned and filtered by
// the WHERE clause (a pk = 'literal' clause included), each document
// rewritten through the DOM and evaluated on a plain context, then one
// write_put per chosen row, in key order; COMMIT applies the staged writes
// one put each. `reference_execute_sql` runs a SQL text as execute_sql does, with
// these three taken by this path and every other statement by execute_stmt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "sql/eval/sql_json.h"
#include "sql/exec/catalog.h"
#include "sql/exec/executor.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/object_members.h"
#include "sql/exec/statements.h"
#include "sql/parser/parser.h"
#include "sql/parser/splitter.h"
#include "util/json_reader.h"
#include "util/json_scan.h"
#include "util/json_writer.h"

namespace nimbrook::sql::reference {

// The live rows of `table` that `filter` passes, by a scan of the table.
inline Result<std::vector<VisibleRow>> scanned_rows(engine::Database& db, SqlSession& s,
                                                    const std::string& table,
                                                    const std::optional<Expr>& filter,
                                                    std::optional<std::uint64_t> as_of,
                                                    std::optional<std::uint64_t> valid_at) {
  NB_TRY(validate_identifier_kind("table", table));
  NB_TRY(load_table_schema(db, s, table));
  std::vector<VisibleRow> rows = NB_TRY(scan_visible_rows(db, s, table, as_of, valid_at));
  if (filter) rows = NB_TRY(filter_rows(std::move(rows), *filter));
  return rows;
}

// One write_put per row, in key order, of what `value_of(row)` gives;
// "<verb> <count> row(s)" with the timestamp of the last stored write.
template <class ValueOf>
Result<SqlResult> write_rows(engine::Database& db, SqlSession& s, const std::string& table,
                             const std::vector<VisibleRow>& rows, const std::string& verb,
                             ValueOf value_of) {
  std::optional<std::uint64_t> last_ts;
  for (const VisibleRow& row : rows) {
    std::string value = NB_TRY(value_of(row));
    if (auto ts = NB_TRY(write_put(db, s, row_key(table, row.pk), std::move(value)))) last_ts = ts;
  }
  return SqlResult::Affected{last_ts, verb + " " + std::to_string(rows.size()) + " row(s)",
                             rows.size()};
}

// The document UPDATE writes for `row`: SET doc = e gives a text holding
// one JSON value; otherwise a document that is not JSON counts as {}, one
// that is not an object is written back compact, and an object gets the
// assigned members, the others keeping their stored text. A document the
// reader refuses only for its own bounds is JSON all the same.
inline Result<std::string> updated_document_by_dom(const VisibleRow& row,
                                                   const Statement::Update& st) {
  EvalContext ctx(row.pk, row.doc);
  if (st.set_assignments.empty()) {
    const SqlValue value = NB_TRY(ctx.eval(st.set_doc));
    if (!value.is_text()) {
      return fail(NimbrookError::sql_execution("UPDATE SET doc must evaluate to a string"));
    }
    NB_TRY(validate_json_bytes(value.as_text()));
    return value.as_text();
  }
  auto parsed = util::parse_json(row.doc, util::DuplicateKeys::KeepLast);
  if (parsed && !parsed->is_object()) {
    return util::write_json(*parsed, util::JsonLayout::Compact, util::KeyOrder::Sorted);
  }
  const bool is_json = parsed || util::is_json_text(row.doc);
  if (!parsed && is_json && row.doc[row.doc.find_first_not_of(" \t\n\r")] != '{') {
    std::string canonical;
    util::append_canonical_json(row.doc, canonical, util::JsonBounds::Grammar);
    return canonical;
  }
  std::vector<MemberText> assigned;
  for (const Assignment& assignment : st.set_assignments) {
    const util::Json value = sql_value_to_json(NB_TRY(ctx.eval(assignment.value)));
    assigned.emplace_back(assignment.column,
                          util::write_json(value, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
  return replace_object_members(is_json ? std::string_view(row.doc) : "{}", assigned);
}

inline Result<SqlResult> update_rows(engine::Database& db, SqlSession& s,
                                     const Statement::Update& st) {
  NB_TRY(check_update_assignments(st));
  const std::vector<VisibleRow> rows =
      NB_TRY(scanned_rows(db, s, st.table, st.filter, st.as_of, st.valid_at));
  return write_rows(db, s, st.table, rows, "updated",
                    [&st](const VisibleRow& row) { return updated_document_by_dom(row, st); });
}

inline Result<SqlResult> delete_rows(engine::Database& db, SqlSession& s,
                                     const Statement::Delete& st) {
  const std::vector<VisibleRow> rows =
      NB_TRY(scanned_rows(db, s, st.table, st.filter, st.as_of, st.valid_at));
  return write_rows(db, s, st.table, rows, "deleted",
                    [](const VisibleRow&) -> Result<std::string> { return std::string(); });
}

inline Result<SqlResult> commit(engine::Database& db, SqlSession& s) {
  if (!s.in_transaction) {
    return fail(NimbrookError::sql_execution("COMMIT requires an active transaction"));
  }
  const std::uint64_t n = s.staged.size();
  std::optional<std::uint64_t> last_ts;
  while (!s.staged.empty()) last_ts = NB_TRY(apply_pending_put(db, s.staged.take_front()));
  s.in_transaction = false;
  return SqlResult::Affected{last_ts, "COMMIT (" + std::to_string(n) + " writes)", n};
}

inline Result<SqlResult> reference_execute_sql(engine::Database& db, std::string_view sql) {
  const std::vector<std::string> texts = NB_TRY(split_sql_statements(sql));
  SqlSession session;
  std::optional<SqlResult> last;
  for (const std::string& text : texts) {
    Statement stmt = NB_TRY(parse_sql(text));
    if (const auto* st = stmt.get_if<Statement::Update>()) {
      last = NB_TRY(update_rows(db, session, *st));
    } else if (const auto* st = stmt.get_if<Statement::Delete>()) {
      last = NB_TRY(delete_rows(db, session, *st));
    } else if (stmt.is<Statement::Commit>()) {
      last = NB_TRY(commit(db, session));
    } else {
      last = NB_TRY(execute_stmt(db, session, std::move(stmt)));
    }
  }
  if (session.in_transaction) {
    return fail(NimbrookError::sql_execution("transaction left open; issue COMMIT or ROLLBACK"));
  }
  if (!last) return fail(NimbrookError::sql_execution("no statements executed"));
  return std::move(*last);
}

}  // namespace nimbrook::sql::reference
