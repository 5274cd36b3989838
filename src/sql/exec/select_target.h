// Where a SELECT over a stored table gets its rows: resolving the FROM name
// to a table or a stored view, reading the rows of a table (all of them, or
// the one row of a key), and finding the candidate keys of a full-text
// MATCH in the WHERE clause. Every read goes through the session, so reads
// without AS OF see the transaction's staged writes.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/session.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

// The system time and application time a SELECT reads at; absent means the
// latest state and any validity.
struct ReadTimes {
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> valid_at;
};

// What a FROM name stands for: the base table whose rows are read, the key
// a view is restricted to, the view's own WHERE clause (every row read
// through the view must pass it, whatever the query around it asks), and
// the read times to use.
struct SelectTarget {
  std::string table;
  std::optional<std::string> pk;
  std::optional<Expr> view_filter;
  ReadTimes times;
};

// A live table record makes `name` that table, read at `times`. Otherwise a
// live view record is parsed and its stored query (a SELECT over a named
// table) gives the table, its `pk = 'literal'` key, its WHERE clause, and
// read times where `times` win over the view's own AS OF / VALID AT. The
// catalog records are read at the latest state. Errors: "table or view <name> does not exist",
// "view <name> has unsupported query shape", the Json error of a bad view
// record, the parse error of its query.
[[nodiscard]] Result<SelectTarget> resolve_select_target(engine::Database& db,
                                                         const SqlSession& session,
                                                         std::string_view name, ReadTimes times);

// Rows as views together with what holds their bytes: a table scan, or
// rows read key by key or made by nested statements. The stages of a
// SELECT filter, sort and cut the views in place; the bytes never move.
class SourceRows {
 public:
  explicit SourceRows(TableScan scan) : scan_(std::move(scan)) {}
  explicit SourceRows(std::vector<VisibleRow> owned);
  SourceRows(SourceRows&&) = default;
  SourceRows& operator=(SourceRows&&) = delete;

  std::pmr::vector<RowView>& rows() { return scan_ ? scan_->rows() : views_; }

 private:
  std::optional<TableScan> scan_;
  std::vector<VisibleRow> owned_;
  std::pmr::vector<RowView> views_;  // of owned_
};

// Without `pk`: every live row of `table` in key order. With `pk`: the live
// row under that key, or none.
[[nodiscard]] Result<SourceRows> fetch_rows_for_table(engine::Database& db,
                                                      const SqlSession& session,
                                                      std::string_view table,
                                                      const std::optional<std::string>& pk,
                                                      ReadTimes times);
// The live rows under `pks`, in their order; a pk without a live row adds
// nothing.
[[nodiscard]] Result<std::vector<VisibleRow>> fetch_rows_by_pk(engine::Database& db,
                                                               const SqlSession& session,
                                                               std::string_view table,
                                                               std::span<const std::string> pks,
                                                               ReadTimes times);

// The candidate pks of the first MATCH(column, 'query') call found through
// the AND operands of `where` (left first); none when there is no such call
// (MATCH under OR or NOT is not searched). A MATCH of the wrong shape fails
// with its SqlExecution message.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> extract_match_filter(
    const Expr& where, std::string_view table, engine::Database& db);

// True exactly when the whole WHERE clause is pk = 'literal' (either side).
bool is_simple_pk_eq(const std::optional<Expr>& where);

}  // namespace nimbrook::sql
