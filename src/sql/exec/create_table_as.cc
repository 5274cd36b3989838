#include "sql/exec/create_table_as.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sql/exec/catalog.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/row_import.h"
#include "sql/parser/ascii_case.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

namespace {

std::string column_type_of(const util::Json& value) {
  if (value.is_boolean()) return "BOOLEAN";
  if (value.is_number()) return "REAL";
  return "TEXT";
}

// The table record derived from the first result row (none: no rows).
TableSchemaMetadata derive_schema(const std::string* first_row) {
  TableSchemaMetadata schema{"pk", "json", {}, default_schema_mode()};
  std::optional<util::Json> first;
  if (first_row != nullptr) {
    auto parsed = util::parse_json(*first_row, util::DuplicateKeys::KeepLast);
    if (parsed && parsed->is_object()) first = std::move(*parsed);
  }
  if (!first) {
    schema.columns = {{"pk", "TEXT"}, {"doc", "JSON"}};
    return schema;
  }
  for (const auto& [key, value] : first->items()) {
    schema.columns.push_back({key, column_type_of(value)});
  }
  std::sort(schema.columns.begin(), schema.columns.end(),
            [](const TableColumnMetadata& a, const TableColumnMetadata& b) { return a.name < b.name; });
  if (schema.columns.empty()) return schema;
  const auto named_pk = std::find_if(
      schema.columns.begin(), schema.columns.end(), [](const TableColumnMetadata& column) {
        return equals_ignore_ascii_case(column.name, "pk") ||
               equals_ignore_ascii_case(column.name, "id");
      });
  if (named_pk != schema.columns.end()) {
    schema.pk = named_pk->name;
  } else {
    schema.pk = schema.columns.front().name;
    schema.columns.front().type += " (pk)";
  }
  return schema;
}

// The pk of result row `index`: its pk-column entry when that is a string
// or a number, else "row_<index>".
std::string created_row_pk(const std::string& row, const std::string& pk_column, std::size_t index) {
  auto parsed = util::parse_json(row, util::DuplicateKeys::KeepLast);
  if (parsed && parsed->is_object()) {
    if (auto entry = parsed->find(pk_column); entry != parsed->end()) {
      if (auto pk = pk_text_of_json(*entry)) return std::move(*pk);
    }
  }
  return "row_" + std::to_string(index);
}

}  // namespace

Result<SqlResult> execute_create_table_as(engine::Database& db, SqlSession& session,
                                          const Statement::CreateTableAs& create,
                                          const RunStatement& run) {
  NB_TRY(validate_identifier_kind("table", create.table));
  if (NB_TRY(read_live_key(db, session, table_meta_key(create.table)))) {
    return fail(NimbrookError::sql_execution("table " + create.table + " already exists"));
  }
  SqlResult result = NB_TRY(run(*create.query));
  auto* rows = std::get_if<SqlResult::Rows>(&result.node);
  if (rows == nullptr) return fail(NimbrookError::sql_execution("CREATE TABLE AS requires a SELECT statement"));

  const TableSchemaMetadata schema =
      derive_schema(rows->rows.empty() ? nullptr : &rows->rows.front());
  std::string record = NB_TRY(encode_schema_metadata(schema));
  NB_TRY(write_put(db, session, table_meta_key(create.table), std::move(record)));

  // The pk is not checked: an empty one is written like any other.
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    const std::string pk = created_row_pk(rows->rows[i], schema.pk, i);
    NB_TRY(write_put(db, session, row_key(create.table, pk), std::move(rows->rows[i])));
  }
  const std::uint64_t n = rows->rows.size();
  return SqlResult::Affected{
      std::nullopt, "created table " + create.table + " with " + std::to_string(n) + " row(s)", n};
}

}  // namespace nimbrook::sql
