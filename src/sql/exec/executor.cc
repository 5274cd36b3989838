/*
 * Splits an SQL text into statements, then parses and runs each one in a single SqlSession,
 * keeping only the last statement's result. Memory running short is caught around the split,
 * around each statement and around the whole run, and a shortage inside a statement is renamed
 * after the statement's number and first word. execute_stmt sends each statement kind to its
 * handler, and handlers that run nested statements get a RunStatement that calls back into
 * execute_stmt in the same session.
 */
#include "sql/exec/executor.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "sql/exec/ai_readouts.h"
#include "sql/exec/analyze.h"
#include "sql/exec/ask_statement.h"
#include "sql/exec/copy.h"
#include "sql/exec/create_table_as.h"
#include "sql/exec/explain.h"
#include "sql/exec/select_pipeline.h"
#include "sql/exec/set_op.h"
#include "sql/exec/statements.h"
#include "sql/parser/parser.h"
#include "sql/parser/splitter.h"

namespace nimbrook::sql {

// The short form runs with an empty answerer and the default row form.
Result<SqlResult> execute_sql(engine::Database& db, std::string_view sql) {
  return execute_sql(db, sql, QuestionAnswerer{});
}

namespace {

// What a statement that ran short of memory could not do: its number and
// first word, such as "SQL statement 2 of 3 (COPY)".
std::string describe_statement(std::size_t index, std::size_t count, std::string_view text) {
  // Caps the quoted word so that a long run of letters does not swell the message.
  constexpr std::size_t kMaxWord = 32;
  // find_first_not_of gives npos on an all-white-space text; std::min clamps it to size() so start
  // and end stay in range and no word is added.
  const std::size_t start = std::min(text.find_first_not_of(" \t\r\n"), text.size());
  std::size_t end = start;
  while (end < text.size() && end - start < kMaxWord &&
         std::isalpha(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  std::string described =
      "SQL statement " + std::to_string(index + 1) + " of " + std::to_string(count);
  // With index 1, count 3 and text "  copy t from ..." the result is "SQL statement 2 of 3
  // (copy)"; a statement that starts with a non-letter gets no word in parentheses.
  if (end > start) described += " (" + std::string(text.substr(start, end - start)) + ")";
  return described;
}

}  // namespace

namespace {

// Runs the statements of one text in one session; see execute_sql.
Result<SqlResult> run_statements(engine::Database& db, const std::vector<std::string>& texts,
                                 const QuestionAnswerer& answerer, RowForm form) {
  SqlSession session;
  // An empty answerer is not installed in the session.
  if (answerer) session.answerer = &answerer;
  std::optional<SqlResult> last;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Only the last statement gives its rows in the caller's form; each earlier one uses Text,
    // since its result is replaced by the next one's.
    const RowForm statement_form = i + 1 == texts.size() ? form : RowForm::Text;
    // Parsing and running happen inside catch_out_of_memory, which turns memory running short into
    // an error Status for the checks below.
    Status ran = catch_out_of_memory(
        [] { return std::string(); },
        [&]() -> Status {
          Statement stmt = NB_TRY(parse_sql(texts[i]));
          last = NB_TRY(execute_stmt(db, session, std::move(stmt), statement_form));
          return {};
        });
    // Only an out-of-memory error is renamed; any other error passes to NB_TRY below unchanged.
    if (!ran && ran.error().kind() == ErrorKind::OutOfMemory) {
      // Named by the statement, then by the step inside it that ran short.
      NimbrookError named = out_of_memory_error([&] {
        const std::string& step = ran.error().detail();
        return describe_statement(i, texts.size(), texts[i]) + (step.empty() ? "" : ": " + step);
      }, "SQL statement");
      // Keeps the mark that a write was already stored, so the renamed error still tells the
      // caller.
      if (ran.error().write_stored()) named.mark_write_stored();
      return fail(std::move(named));
    }
    // Returns any other failure, so the first failing statement ends the text.
    NB_TRY(std::move(ran));
  }
  // Checked after the loop so that a text ending in an open transaction fails instead of returning
  // the last result.
  if (session.in_transaction) {
    return fail(NimbrookError::sql_execution("transaction left open; issue COMMIT or ROLLBACK"));
  }
  // Reached only when the split gave no statements, which leaves last unset.
  if (!last) return fail(NimbrookError::sql_execution("no statements executed"));
  return std::move(*last);
}

}  // namespace

// The split has its own catch so that a shortage there is named by the text's byte count before
// any statement runs.
Result<SqlResult> execute_sql(engine::Database& db, std::string_view sql,
                              const QuestionAnswerer& answerer, RowForm form) {
  // Memory that runs short ends the text like any failing statement: staged
  // writes are dropped, writes committed before it stay.
  const std::vector<std::string> texts = NB_TRY(catch_out_of_memory(
      [&] { return "splitting an SQL text of " + std::to_string(sql.size()) + " bytes"; },
      [&] { return split_sql_statements(sql); }, "SQL text"));
  // Outside the statements (the session, the checks at the end) memory
  // running short is a failure of the text.
  return catch_out_of_memory(
      [&] { return "running an SQL text of " + std::to_string(texts.size()) + " statements"; },
      [&] { return run_statements(db, texts, answerer, form); }, "SQL text");
}

Result<SqlResult> execute_stmt(engine::Database& db, SqlSession& session, Statement stmt,
                               RowForm form) {
  using S = Statement;
  // What handlers of nested statements run them with.
  const auto nested = [&db, &session] {
    // Each call builds a fresh RunStatement that captures db and session by reference; nested
    // statements run with the default Text form.
    return RunStatement([&db, &session](Statement inner) {
      return execute_stmt(db, session, std::move(inner));
    });
  };
  // Dispatches on the statement's variant alternative; std::visit needs a handler for every
  // alternative, so a new statement kind must be added here.
  return std::visit(
      Overloaded{
          [&](S::Begin&) { return execute_begin(session); },
          [&](S::Commit&) { return execute_commit(db, session); },
          [&](S::Rollback&) { return execute_rollback(session); },
          [&](S::CreateTable& st) { return execute_create_table(db, session, st); },
          [&](S::CreateView& st) { return execute_create_view(db, session, st); },
          [&](S::CreateIndex& st) { return execute_create_index(db, session, st); },
          [&](S::CreateFulltextIndex& st) {
            return execute_create_fulltext_index(db, session, st);
          },
          [&](S::DropFulltextIndex& st) { return execute_drop_fulltext_index(db, session, st); },
          [&](S::CreateTimeseriesTable& st) {
            return execute_create_timeseries_table(db, session, st);
          },
          [&](S::AlterTableAddColumn& st) { return execute_alter_add_column(db, session, st); },
          [&](S::Insert& st) { return execute_insert(db, session, st); },
          [&](S::InsertTyped& st) { return execute_insert_typed(db, session, st); },
          [&](S::InsertReturning& st) { return execute_insert_returning(db, session, st); },
          [&](S::Update& st) { return execute_update(db, session, st); },
          [&](S::Delete& st) { return execute_delete(db, session, st); },
          [&](S::ShowTables&) { return execute_show_tables(db, session); },
          [&](S::Describe& st) { return execute_describe(db, session, st); },
          [&](S::DropTable& st) { return execute_drop_table(db, session, st); },
          [&](S::DropView& st) { return execute_drop_view(db, session, st); },
          [&](S::DropIndex& st) { return execute_drop_index(db, session, st); },
          [&](S::Select& st) {
            // Select, SetOp, CreateTableAs and ExplainAnalyze receive nested() because they run
            // inner statements; only Select also receives the caller's row form.
            return execute_select(db, session, std::move(st), nested(), form);
          },
          [&](S::SetOp& st) {
            // Both operands are moved out of their pointers, so st must not be used after this
            // call.
            return execute_set_op(st.op, std::move(*st.left), std::move(*st.right), nested());
          },
          [&](S::CopyTo& st) { return execute_copy_to(db, session, st); },
          [&](S::CopyFrom& st) { return execute_copy_from(db, session, st); },
          [&](S::CreateTableAs& st) {
            return execute_create_table_as(db, session, st, nested());
          },
          [&](S::Explain& st) { return execute_explain(db, session, *st.statement); },
          [&](S::ExplainAnalyze& st) {
            return execute_explain_analyze(db, std::move(*st.statement), nested());
          },
          [&](S::ExplainAi& st) { return execute_explain_ai(db, st.key); },
          [&](S::Analyze& st) { return execute_analyze(db, session, st); },
          [&](S::Ask& st) { return execute_ask(session, st); },
      },
      stmt.node);
}

}  // namespace nimbrook::sql
