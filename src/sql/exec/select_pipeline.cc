#include "sql/exec/select_pipeline.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "sql/exec/ai_readouts.h"
#include "sql/exec/grouped_select.h"
#include "sql/exec/join_select.h"
#include "sql/exec/order_keys.h"
#include "sql/exec/select_projection.h"
#include "sql/exec/table_function.h"
#include "sql/exec/window_select.h"
#include "sql/parser/expr_classify.h"

namespace nimbrook::sql {

namespace {

using DerivedSources = std::map<std::string, std::vector<VisibleRow>, std::less<>>;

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

// Runs a nested statement (a CTE or a FROM subquery) through `run`; a
// result other than rows fails with `not_rows_message`.
Result<std::vector<VisibleRow>> run_nested(const RunStatement& run, const Statement& stmt,
                                           std::string_view not_rows_message) {
  SqlResult result = NB_TRY(run(stmt));
  auto* rows = std::get_if<SqlResult::Rows>(&result.node);
  if (rows == nullptr) return fail(NimbrookError::sql_execution(std::string(not_rows_message)));
  return materialise(std::move(*rows));
}

// The name the rest of the pipeline reads from, after running a
// subquery or a table function into `derived`.
Result<std::string> settle_from_source(const RunStatement& run, const TableRef& from,
                                       DerivedSources& derived) {
  if (const auto* named = from.get_if<TableRef::Named>()) return named->name;
  if (const auto* sub = from.get_if<TableRef::Subquery>()) {
    derived[sub->alias] = NB_TRY(run_nested(run, *sub->query, "subquery in FROM must be a SELECT"));
    return sub->alias;
  }
  const auto& function = *from.get_if<TableRef::TableFunction>();
  const std::string name = function.alias ? *function.alias : function.name;
  derived[name] = NB_TRY(execute_table_function(function.name, function.args));
  return name;
}

// Keeps the rows that a view's WHERE clause keeps: with a MATCH among its
// AND operands only that search's candidates, and of those the rows the
// clause finds truthy (MATCH itself reads true there).
Status keep_view_rows(engine::Database& db, std::pmr::vector<RowView>& rows,
                      const Expr& view_filter, std::string_view table) {
  const std::optional<std::vector<std::string>> candidates =
      NB_TRY(extract_match_filter(view_filter, table, db));
  if (candidates) {
    const std::unordered_set<std::string_view> found(candidates->begin(), candidates->end());
    std::erase_if(rows, [&found](const RowView& row) { return !found.contains(row.pk); });
  }
  return keep_rows_where(rows, view_filter, &db.worker_pool());
}

// The rows of a stored table or view that the WHERE clause keeps. Through
// a view, the query's pk and MATCH only narrow what the view shows.
Result<SourceRows> read_target_rows(engine::Database& db, SqlSession& session,
                                    const Statement::Select& select, const SelectTarget& target) {
  std::optional<std::vector<std::string>> candidates;
  if (select.filter) candidates = NB_TRY(extract_match_filter(*select.filter, target.table, db));
  const std::optional<std::string> where_pk = extract_pk_eq_literal(select.filter);

  std::optional<SourceRows> read;
  if (candidates) {
    read.emplace(NB_TRY(fetch_rows_by_pk(db, session, target.table, *candidates, target.times)));
  } else {
    read.emplace(NB_TRY(fetch_rows_for_table(db, session, target.table,
                                             where_pk ? where_pk : target.pk, target.times)));
  }
  SourceRows source = std::move(*read);
  if (target.view_filter) {
    NB_TRY(keep_view_rows(db, source.rows(), *target.view_filter, target.table));
  }
  // WHERE pk = 'literal' alone is answered by the single read.
  if (select.filter && !(where_pk && is_simple_pk_eq(select.filter))) {
    NB_TRY(keep_rows_where(source.rows(), *select.filter, &db.worker_pool()));
  }
  return source;
}

// Count(*), grouping, windows, or ORDER BY, LIMIT and projection.
Result<SqlResult> shape_result(std::pmr::vector<RowView>& rows, const Statement::Select& select,
                               RowForm form, util::WorkerPool& workers) {
  const GroupClauses grouped{select.items, select.group_by, select.having, select.order_by,
                             select.limit};
  for (const SelectItem& item : select.items) {
    const auto* expr_item = item.get_if<SelectItem::ExprItem>();
    if (expr_item == nullptr || !expr_contains_aggregate(expr_item->expr)) continue;
    if (select.group_by || !is_plain_count_star(select.items)) {
      return execute_grouped_select(rows, grouped);
    }
    return SqlResult::Rows{{std::to_string(rows.size())}};
  }
  if (select.group_by) return execute_grouped_select(rows, grouped);
  for (const SelectItem& item : select.items) {
    const auto* expr_item = item.get_if<SelectItem::ExprItem>();
    if (expr_item != nullptr && expr_contains_window(expr_item->expr)) {
      return execute_window_select(rows, select.items, select.order_by, select.limit,
                                   rows.get_allocator().resource(), &workers);
    }
  }
  // The ORDER BY values are taken once per row, not at every comparison;
  // with a LIMIT only the rows kept are put in order.
  if (select.order_by) sort_rows(rows, *select.order_by, select.limit, &workers);
  if (select.limit && rows.size() >= *select.limit) rows.resize(*select.limit);
  return project_rows(rows, select.items, form, &workers);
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
                                 Statement::Select select, const RunStatement& run, RowForm form) {
  const ReadTimes times = resolve_read_times(select);

  // CTEs and the FROM source run to completion first, in this session, so
  // that a later source with the same name replaces an earlier one.
  DerivedSources derived;
  for (const CteClause& cte : select.ctes) {
    derived[cte.name] = NB_TRY(run_nested(run, *cte.query, "CTE must be a SELECT statement"));
  }
  const std::string name = NB_TRY(settle_from_source(run, select.from, derived));

  // The AI read-outs come before the derived sources: a CTE of either name
  // is never read.
  if (name == "ai_top_risks") return execute_ai_top_risks(db, select.limit);
  if (name == "ai_cluster_summary") return execute_ai_cluster_summary(db, select.filter);

  if (auto source = derived.find(name); source != derived.end()) {
    // A JOIN reads stored tables only; taking the materialised rows here
    // would silently drop the join.
    if (select.join) {
      return fail(NimbrookError::sql_execution("JOIN is not supported when FROM is a CTE, a subquery or a table function"));
    }
    SourceRows rows(std::move(source->second));
    derived.erase(source);
    if (select.filter) NB_TRY(keep_rows_where(rows.rows(), *select.filter, &db.worker_pool()));
    return shape_result(rows.rows(), select, form, db.worker_pool());
  }
  if (select.join) return execute_join_select(db, session, name, select, times);
  const SelectTarget target = NB_TRY(resolve_select_target(db, session, name, times));
  SourceRows rows = NB_TRY(read_target_rows(db, session, select, target));
  return shape_result(rows.rows(), select, form, db.worker_pool());
}

}  // namespace nimbrook::sql
