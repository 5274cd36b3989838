/*
 * EXPLAIN builds the planner's text for a statement without running it and, for a SELECT that is a
 * point read by primary key, appends a line describing the storage lookup. EXPLAIN ANALYZE runs
 * the statement through the given RunStatement, times it on a steady clock and reads the database
 * statistics before and after, whose difference becomes the operations line.
 */
#include "sql/exec/explain.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "sql/exec/keyspace.h"
#include "sql/exec/select_projection.h"
#include "sql/exec/select_target.h"
#include "sql/parser/expr_classify.h"
#include "sql/planner/plan.h"

namespace nimbrook::sql {

namespace {

// Formats an optional as None, Some(true) or Some(false) for bool, and Some(N) through
// std::to_string for any other T.
template <class T>
std::string option_text(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, bool>) return *value ? "Some(true)" : "Some(false)";
  else return "Some(" + std::to_string(*value) + ")";
}

// The FROM name and pk literal of a SELECT that qualifies for the storage
// line, or none.
struct PointRead {
  std::string from;
  std::string pk;
};

// Qualifies only a SELECT without a join, from a named table, whose projection is exactly doc and
// whose filter extract_pk_eq_literal reduces to a literal; any failed check yields none.
std::optional<PointRead> point_read_of(const Statement& statement) {
  const auto* select = statement.get_if<Statement::Select>();
  if (select == nullptr || select->join) return std::nullopt;
  const auto* from = select->from.get_if<TableRef::Named>();
  if (from == nullptr || detect_legacy_projection(select->items) != LegacyProjection::Doc) {
    return std::nullopt;
  }
  std::optional<std::string> pk = extract_pk_eq_literal(select->filter);
  if (!pk) return std::nullopt;
  return PointRead{from->name, std::move(*pk)};
}

Result<std::string> storage_line(engine::Database& db, const SqlSession& session,
                                 const Statement::Select& select, const PointRead& read) {
  // Resolving the FROM name can fail, and that error ends EXPLAIN.
  const SelectTarget target = NB_TRY(
      resolve_select_target(db, session, read.from, ReadTimes{select.as_of, select.valid_at}));
  const std::string key = row_key(target.table, read.pk);
  // The key string is passed to the engine as a byte view of its own buffer, so key must outlive
  // this call.
  const engine::GetExplain explained = NB_TRY(db.explain_get(
      engine::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
      target.times.as_of, target.times.valid_at));
  return "Storage: shard_id=" + std::to_string(explained.shard_id) +
         " bloom_hit=" + option_text(explained.bloom_hit) +
         " sstable_block=" + option_text(explained.sstable_block) +
         " commit_ts_used=" + std::to_string(explained.commit_ts_used);
}

// after - before, or 0 when a counter went backwards.
std::uint64_t growth(std::uint64_t before, std::uint64_t after) {
  // The counters are unsigned, so plain subtraction would wrap when after is smaller: before 10
  // and after 7 give 0, not a huge value.
  return after > before ? after - before : 0;
}

// "rows_returned=N" and what follows it on the first line of the report.
std::string rows_part(const SqlResult& result) {
  if (const auto* affected = result.get_if<SqlResult::Affected>()) {
    return "rows_returned=" + std::to_string(affected->rows_affected) +
           " message=" + affected->message;
  }
  if (const auto* rows = result.get_if<SqlResult::Rows>()) {
    return "rows_returned=" + std::to_string(rows->rows.size());
  }
  // A result that is neither Affected nor Rows is read as a Report.
  return "rows_returned=0 explain=" + result.as<SqlResult::Report>().text;
}

}  // namespace

Result<SqlResult> execute_explain(engine::Database& db, SqlSession& session,
                                  const Statement& inner) {
  std::string text = planner::explain_plan(inner);
  if (const std::optional<PointRead> read = point_read_of(inner)) {
    text += "\n" + NB_TRY(storage_line(db, session, inner.as<Statement::Select>(), *read));
  }
  return SqlResult::Report{std::move(text)};
}

Result<SqlResult> execute_explain_analyze(engine::Database& db, Statement inner,
                                          const RunStatement& run) {
  // The plan is made before inner is moved into run; a statement the planner does not plan gives
  // none and no plan_cost line.
  const std::optional<planner::PlanNode> plan = planner::generate_plan(inner);
  // A failed statistics call only drops the operations line.
  const Result<engine::DatabaseStats> before = db.stats();
  const auto start = std::chrono::steady_clock::now();
  // A failing statement returns its error here, before the second statistics read and before any
  // report.
  const SqlResult result = NB_TRY(run(std::move(inner)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const Result<engine::DatabaseStats> after = db.stats();

  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  std::string text = "execution_time_us=" + std::to_string(micros) + " " + rows_part(result);
  if (before && after) {
    text += "\noperations: reads=" + std::to_string(growth(before->reads, after->reads)) +
            " writes=" + std::to_string(growth(before->writes, after->writes)) +
            " bloom_negatives=" +
            std::to_string(growth(before->bloom_negatives, after->bloom_negatives));
  }
  if (plan) text += "\nplan_cost=" + planner::format_fixed(plan->cost(), 1);
  return SqlResult::Report{std::move(text)};
}

}  // namespace nimbrook::sql
