// INSERT in its document form, the typed INSERT and INSERT ... RETURNING.
// There is no uniqueness check: an existing pk gets a new version. After the
// row is written (or staged) the full-text and then the time-series upkeep
// run with the same session.
#include <string>
#include <vector>

#include "sql/eval/sql_json.h"
#include "sql/exec/catalog.h"
#include "sql/exec/display_name.h"
#include "sql/exec/fts_upkeep.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/statements.h"
#include "sql/exec/ts_upkeep.h"
#include "sql/parser/ascii_case.h"
#include "util/json_writer.h"

namespace nimbrook::sql {

namespace {

struct WrittenRow {
  std::string pk;
  std::string document;
  std::optional<std::uint64_t> commit_ts;
};

// Writes one row and runs the facet upkeep for it.
Result<std::optional<std::uint64_t>> write_row(Db& db, SqlSession& s, const std::string& table,
                                               const std::string& pk, const std::string& document) {
  const auto ts = NB_TRY(write_put(db, s, row_key(table, pk), document));
  NB_TRY(update_fts_indexes(db, s, table, pk, document));
  NB_TRY(update_ts_buckets(db, s, table, document));
  return ts;
}

// The pk text of a value given for the pk column.
Result<std::string> pk_text(const SqlValue& value) {
  if (value.is_number()) return value.to_sort_string();
  if (value.is_text()) return value.as_text();
  return fail(NimbrookError::sql_execution("primary key must be text or number"));
}

// Steps shared by the typed INSERT and INSERT ... RETURNING: evaluate the
// values, build the document, write the row.
Result<WrittenRow> insert_typed_row(Db& db, SqlSession& s, const std::string& table,
                                    const std::vector<std::string>& columns,
                                    const std::vector<Expr>& values) {
  NB_TRY(validate_identifier_kind("table", table));
  const TableSchemaMetadata schema = NB_TRY(load_table_schema(db, s, table));
  const std::size_t n = std::min(columns.size(), values.size());
  std::optional<std::string> pk;
  util::Json document = util::Json::object();
  for (std::size_t i = 0; i < n; ++i) {
    const SqlValue value = NB_TRY(eval_const_expr(values[i]));
    if (equals_ignore_ascii_case(columns[i], schema.pk)) pk = NB_TRY(pk_text(value));
    document[columns[i]] = sql_value_to_json(value);
  }
  if (!pk) {
    return fail(NimbrookError::sql_execution("INSERT must include primary key column '" +
                                             schema.pk + "'"));
  }
  NB_TRY(validate_pk(*pk));
  WrittenRow row{*pk, util::write_json(document, util::JsonLayout::Compact, util::KeyOrder::Sorted),
                 std::nullopt};
  row.commit_ts = NB_TRY(write_row(db, s, table, row.pk, row.document));
  return row;
}

}  // namespace

Result<SqlResult> execute_insert(Db& db, SqlSession& s, const Statement::Insert& st) {
  NB_TRY(validate_identifier_kind("table", st.table));
  NB_TRY(load_table_schema(db, s, st.table));
  NB_TRY(validate_pk(st.pk));
  NB_TRY(validate_json_bytes(st.doc));
  const auto ts = NB_TRY(write_row(db, s, st.table, st.pk, st.doc));
  return SqlResult::Affected{ts, "inserted 1 row", 1};
}

Result<SqlResult> execute_insert_typed(Db& db, SqlSession& s, const Statement::InsertTyped& st) {
  const WrittenRow row = NB_TRY(insert_typed_row(db, s, st.table, st.columns, st.values));
  return SqlResult::Affected{row.commit_ts, "inserted 1 row", 1};
}

Result<SqlResult> execute_insert_returning(Db& db, SqlSession& s,
                                           const Statement::InsertReturning& st) {
  const WrittenRow row = NB_TRY(insert_typed_row(db, s, st.table, st.columns, st.values));
  util::Json out = util::Json::object();
  EvalContext ctx(row.pk, row.document);
  for (const SelectItem& item : st.returning) {
    if (item.is<SelectItem::AllColumns>()) {
      const util::Json& written = ctx.parsed_doc();
      if (!written.is_object()) continue;
      for (const auto& [key, value] : written.items()) out[key] = value;
      continue;
    }
    const auto& expr_item = *item.get_if<SelectItem::ExprItem>();
    const SqlValue value = NB_TRY(ctx.eval(expr_item.expr));
    const std::string name = expr_item.alias ? *expr_item.alias : expr_display_name(expr_item.expr);
    out[name] = sql_value_to_json(value);
  }
  return SqlResult::Rows{{util::write_json(out, util::JsonLayout::Compact, util::KeyOrder::Sorted)}};
}

}  // namespace nimbrook::sql
