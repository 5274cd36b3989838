/*
 * Resolves a FROM name to the table a SELECT reads, and fetches that table's rows through the
 * session. The SelectTarget's table, key and times feed fetch_rows_for_table, which either scans
 * the table or reads one key. SourceRows keeps the row bytes alive behind the views that later
 * stages reorder. extract_match_filter finds a MATCH call in the WHERE clause and turns it into
 * candidate keys.
 */
#include "sql/exec/select_target.h"

#include <utility>

#include "sql/exec/catalog.h"
#include "sql/exec/fts_upkeep.h"
#include "sql/exec/keyspace.h"
#include "sql/parser/ascii_case.h"
#include "sql/parser/expr_classify.h"
#include "sql/parser/parser.h"

namespace nimbrook::sql {

// The table record is checked first, so a table shadows a view of the same name. Both catalog
// reads pass no times.
Result<SelectTarget> resolve_select_target(engine::Database& db, const SqlSession& session,
                                           std::string_view name, ReadTimes times) {
  if (NB_TRY(read_live_key(db, session, table_meta_key(name)))) {
    return SelectTarget{std::string(name), std::nullopt, std::nullopt, times};
  }
  const std::optional<std::string> view_record = NB_TRY(read_live_key(db, session, view_meta_key(name)));
  if (!view_record) {
    return fail(NimbrookError::sql_execution("table or view " + std::string(name) + " does not exist"));
  }
  const ViewMetadata view = NB_TRY(parse_view_metadata(*view_record));
  const Statement stored = NB_TRY(parse_sql(view.query));
  const auto* select = stored.get_if<Statement::Select>();
  const auto* from = select != nullptr ? select->from.get_if<TableRef::Named>() : nullptr;
  if (from == nullptr) {
    return fail(NimbrookError::sql_execution("view " + std::string(name) + " has unsupported query shape"));
  }
  // The view's FROM name is used as the table directly, and the key comes from the view's own
  // WHERE clause. The caller's times win; the view's AS OF and VALID AT fill only the unset ones.
  SelectTarget target{from->name, extract_pk_eq_literal(select->filter), select->filter, times};
  if (!target.times.as_of) target.times.as_of = select->as_of;
  if (!target.times.valid_at) target.times.valid_at = select->valid_at;
  return target;
}

// owned_ is initialised before the body runs, so the views point into the member's strings, not
// into the moved-from argument.
SourceRows::SourceRows(std::vector<VisibleRow> owned) : owned_(std::move(owned)) {
  views_.reserve(owned_.size());
  for (const VisibleRow& row : owned_) views_.push_back(row.view());
}

Result<SourceRows> fetch_rows_for_table(engine::Database& db, const SqlSession& session,
                                        std::string_view table,
                                        const std::optional<std::string>& pk, ReadTimes times) {
  if (!pk) return SourceRows(NB_TRY(scan_table(db, session, table, times.as_of, times.valid_at)));
  return SourceRows(NB_TRY(fetch_rows_by_pk(db, session, table, std::span(&*pk, 1), times)));
}

Result<std::vector<VisibleRow>> fetch_rows_by_pk(engine::Database& db, const SqlSession& session,
                                                 std::string_view table,
                                                 std::span<const std::string> pks,
                                                 ReadTimes times) {
  std::vector<VisibleRow> rows;
  // Keys are read in the order given, and a repeated pk adds its row once per repeat.
  for (const std::string& pk : pks) {
    std::optional<std::string> doc =
        NB_TRY(read_live_key(db, session, row_key(table, pk), times.as_of, times.valid_at));
    if (doc) rows.push_back(VisibleRow{pk, std::move(*doc)});
  }
  return rows;
}

Result<std::optional<std::vector<std::string>>> extract_match_filter(const Expr& where,
                                                                     std::string_view table,
                                                                     engine::Database& db) {
  // The left spine of the AND chain is walked in a loop. For (A AND B) AND C, rights becomes [C,
  // B] and the walk stops at A, so the search order is A, B, C. A right operand that is itself an
  // AND is split by the recursive call.
  if (const auto* op = where.get_if<Expr::BinOp>(); op != nullptr && op->op == BinOperator::And) {
    // The conjuncts of a run of ANDs, left to right, in a loop.
    std::vector<const Expr*> rights;
    const Expr* first = &where;
    for (const Expr::BinOp* link = op; link != nullptr && link->op == BinOperator::And;
         link = first->get_if<Expr::BinOp>()) {
      rights.push_back(link->right.get());
      first = link->left.get();
    }
    auto found = NB_TRY(extract_match_filter(*first, table, db));
    // The search stops at the first MATCH found, so a badly formed MATCH after it is never checked
    // and raises no error.
    for (auto right = rights.rbegin(); !found && right != rights.rend(); ++right) {
      found = NB_TRY(extract_match_filter(**right, table, db));
    }
    return found;
  }
  const auto* call = where.get_if<Expr::Function>();
  if (call == nullptr || !equals_ignore_ascii_case(call->name, "match")) return std::nullopt;
  if (call->args.size() != 2) {
    return fail(NimbrookError::sql_execution("MATCH() requires exactly 2 arguments: MATCH(column, 'query')"));
  }
  // The column argument is only checked for shape and is never passed on. The candidates depend on
  // the query text and the table alone.
  if (!call->args[0].is<Expr::Column>()) {
    return fail(NimbrookError::sql_execution("MATCH() first argument must be a column name"));
  }
  const auto* query = call->args[1].get_if<Expr::StringLit>();
  if (query == nullptr) return fail(NimbrookError::sql_execution("MATCH() second argument must be a string literal"));
  return NB_TRY(match_query_pks(query->value, table, db));
}

bool is_simple_pk_eq(const std::optional<Expr>& where) {
  return extract_pk_eq_literal(where).has_value();
}

}  // namespace nimbrook::sql
