#include "sql/exec/select_pipeline.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "sql/eval/ordering.h"
#include "sql/exec/executor.h"
#include "sql/exec/select_projection.h"
#include "sql/parser/expr_classify.h"

namespace nimbrook::sql {

namespace {

using DerivedSources = std::map<std::string, std::vector<VisibleRow>, std::less<>>;

NimbrookError exec_error(std::string text) { return NimbrookError::sql_execution(std::move(text)); }

// The answer of query shapes whose execution lives in a component that is
// not built yet: a clear error, never a made-up result.
NimbrookError not_implemented(std::string_view what) {
  return exec_error(std::string(what) + " is not implemented yet");
}

// The rows of a nested SELECT as a source: row i gets pk "i" and the row
// text as its document.
std::vector<VisibleRow> materialise(SqlResult::Rows rows) {
  std::vector<VisibleRow> out;
  out.reserve(rows.rows.size());
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    out.push_back(VisibleRow{std::to_string(i), std::move(rows.rows[i])});
  }
  return out;
}

// Runs a nested statement (a CTE or a FROM subquery) in the same session;
// a result other than rows fails with `not_rows_message`.
Result<std::vector<VisibleRow>> run_nested(engine::Database& db, SqlSession& session,
                                           const Statement& stmt,
                                           std::string_view not_rows_message) {
  SqlResult result = NB_TRY(execute_stmt(db, session, stmt));
  auto* rows = std::get_if<SqlResult::Rows>(&result.node);
  if (rows == nullptr) return fail(exec_error(std::string(not_rows_message)));
  return materialise(std::move(*rows));
}

// Step 3: the name the rest of the pipeline reads from, after running a
// subquery or a table function into `derived`.
Result<std::string> settle_from_source(engine::Database& db, SqlSession& session,
                                       const TableRef& from, DerivedSources& derived) {
  if (const auto* named = from.get_if<TableRef::Named>()) return named->name;
  if (const auto* sub = from.get_if<TableRef::Subquery>()) {
    derived[sub->alias] =
        NB_TRY(run_nested(db, session, *sub->query, "subquery in FROM must be a SELECT"));
    return sub->alias;
  }
  const auto& function = *from.get_if<TableRef::TableFunction>();
  return fail(not_implemented("table function " + function.name));
}

// Step 8: the rows of a stored table or view that the WHERE clause keeps.
Result<std::vector<VisibleRow>> read_target_rows(engine::Database& db, SqlSession& session,
                                                 const Statement::Select& select,
                                                 const SelectTarget& target) {
  std::optional<std::vector<std::string>> candidates;
  if (select.filter) candidates = NB_TRY(extract_match_filter(*select.filter, target.table, db));
  const std::optional<std::string> where_pk = extract_pk_eq_literal(select.filter);

  std::vector<VisibleRow> rows;
  if (candidates) {
    for (const std::string& pk : *candidates) {
      std::vector<VisibleRow> found =
          NB_TRY(fetch_rows_for_table(db, session, target.table, pk, target.times));
      for (VisibleRow& row : found) rows.push_back(std::move(row));
    }
  } else {
    rows = NB_TRY(fetch_rows_for_table(db, session, target.table, where_pk ? where_pk : target.pk,
                                       target.times));
  }
  // WHERE pk = 'literal' alone is answered by the single read.
  if (select.filter && !(where_pk && is_simple_pk_eq(select.filter))) {
    rows = NB_TRY(filter_rows(std::move(rows), *select.filter));
  }
  return rows;
}

// Step 9: count(*), grouping, windows, or ORDER BY, LIMIT and projection.
Result<SqlResult> shape_result(std::vector<VisibleRow> rows, const Statement::Select& select) {
  for (const SelectItem& item : select.items) {
    const auto* expr_item = item.get_if<SelectItem::ExprItem>();
    if (expr_item == nullptr || !expr_contains_aggregate(expr_item->expr)) continue;
    if (select.group_by || !is_plain_count_star(select.items)) {
      return fail(not_implemented("SELECT with aggregates or GROUP BY"));
    }
    return SqlResult::Rows{{std::to_string(rows.size())}};
  }
  if (select.group_by) return fail(not_implemented("SELECT with aggregates or GROUP BY"));
  for (const SelectItem& item : select.items) {
    const auto* expr_item = item.get_if<SelectItem::ExprItem>();
    if (expr_item != nullptr && expr_contains_window(expr_item->expr)) {
      return fail(not_implemented("SELECT with window functions"));
    }
  }
  if (select.order_by) {
    sort_by_order_items(rows, *select.order_by,
                        [](const VisibleRow& row) { return SortRow{row.pk, row.doc}; });
  }
  if (select.limit && rows.size() >= *select.limit) rows.resize(*select.limit);
  return project_rows(std::move(rows), select.items);
}

}  // namespace

ReadTimes resolve_read_times(const Statement::Select& select) {
  ReadTimes times{select.as_of, select.valid_at};
  using T = TemporalClause;
  for (const TemporalClause& clause : select.temporal) {
    std::visit(Overloaded{
                   [&](const T::SystemTimeAsOf& c) { times.as_of = c.ts; },
                   [&](const T::SystemTimeFromTo& c) { times.as_of = c.from; },
                   [&](const T::SystemTimeBetween& c) { times.as_of = c.low; },
                   [&](const T::SystemTimeAll&) { times.as_of.reset(); },
                   [&](const T::ApplicationTimeAsOf& c) { times.valid_at = c.ts; },
                   [&](const T::ApplicationTimeFromTo& c) { times.valid_at = c.from; },
                   [&](const T::ApplicationTimeBetween& c) { times.valid_at = c.low; },
               },
               clause.node);
  }
  return times;
}

Result<SqlResult> execute_select(engine::Database& db, SqlSession& session,
                                 Statement::Select select) {
  const ReadTimes times = resolve_read_times(select);

  // CTEs and the FROM source run to completion first, in this session, so
  // that a later source with the same name replaces an earlier one.
  DerivedSources derived;
  for (const CteClause& cte : select.ctes) {
    derived[cte.name] = NB_TRY(run_nested(db, session, *cte.query, "CTE must be a SELECT statement"));
  }
  const std::string name = NB_TRY(settle_from_source(db, session, select.from, derived));

  // The AI read-outs come before the derived sources: a CTE of either name
  // is never read.
  if (name == "ai_top_risks" || name == "ai_cluster_summary") return fail(not_implemented(name));

  std::vector<VisibleRow> rows;
  if (auto source = derived.find(name); source != derived.end()) {
    // A JOIN reads stored tables only; taking the materialised rows here
    // would silently drop the join.
    if (select.join) {
      return fail(exec_error("JOIN is not supported when FROM is a CTE, a subquery or a table function"));
    }
    rows = std::move(source->second);
    derived.erase(source);
    if (select.filter) rows = NB_TRY(filter_rows(std::move(rows), *select.filter));
  } else {
    if (select.join) return fail(not_implemented("SELECT with JOIN"));
    const SelectTarget target = NB_TRY(resolve_select_target(db, session, name, times));
    rows = NB_TRY(read_target_rows(db, session, select, target));
  }
  return shape_result(std::move(rows), select);
}

}  // namespace nimbrook::sql
