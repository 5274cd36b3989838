/*
 * Answers an ASK question with the result of the statement the session's answerer generated,
 * labelled with that SQL. execute_ask checks that an answerer exists, calls it, and passes its
 * answer to present_answer. present_answer keeps the result's kind (Report, Affected or Rows) and
 * puts the generated SQL in front in the form that kind can carry.
 */
#include "sql/exec/ask_statement.h"

#include <string>
#include <utility>

#include "util/json_writer.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace {

std::string generated_sql_row(const std::string& sql) {
  // SQL that is not valid UTF-8 cannot be written as a JSON string, so the row is left empty
  // instead.
  if (!util::is_valid_utf8(sql)) return {};
  util::JsonWriter w;
  w.begin_object().key("__generated_sql").string(sql).end_object();
  return w.take();
}

}  // namespace

Result<SqlResult> execute_ask(const SqlSession& session, const Statement::Ask& st) {
  // A null pointer and an empty callable both count as having no answerer.
  if (session.answerer == nullptr || !*session.answerer) {
    return fail(NimbrookError::llm_not_available());
  }
  return present_answer(NB_TRY((*session.answerer)(st.question)));
}

SqlResult present_answer(AskAnswer answer) {
  const std::string prefix = "-- Generated SQL: " + answer.sql + "\n";
  if (auto* report = std::get_if<SqlResult::Report>(&answer.result.node)) {
    return SqlResult::Report{prefix + report->text};
  }
  if (auto* affected = std::get_if<SqlResult::Affected>(&answer.result.node)) {
    return SqlResult::Affected{affected->commit_ts, prefix + affected->message,
                               affected->rows_affected};
  }
  // Report and Affected have already returned above, so any other node is read as Rows.
  auto& rows = std::get<SqlResult::Rows>(answer.result.node);
  SqlResult::Rows out;
  out.rows.reserve(rows.rows.size() + 1);
  out.rows.push_back(generated_sql_row(answer.sql));
  for (std::string& row : rows.rows) {
    // Plain-text rows are wrapped as JSON strings; rows that are already JSON are moved in
    // unchanged.
    out.rows.push_back(rows.raw_text ? json_string_row(row) : std::move(row));
  }
  return out;
}

}  // namespace nimbrook::sql
