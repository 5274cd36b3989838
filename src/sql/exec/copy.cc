// What COPY TO and COPY FROM share: the layout decision, the common start
// and the pk and document of a JSON row.
#include "sql/exec/copy.h"

#include "sql/exec/row_import.h"
#include "util/json_writer.h"

namespace nimbrook::sql {

// Worked case: columns {pk, doc} or {doc, body} are legacy; {id, name} or three columns are typed.
bool is_legacy_copy_layout(const TableSchemaMetadata& schema) {
  if (schema.columns.size() <= 1) return true;
  return schema.columns.size() == 2 &&
         (schema.columns[0].name == "doc" || schema.columns[1].name == "doc");
}

Result<TableSchemaMetadata> load_copy_schema(engine::Database& db, const SqlSession& session,
                                             const std::string& table) {
  // The name is checked before the schema lookup, so a malformed name fails on its own error
  // rather than as a missing table.
  NB_TRY(validate_identifier_kind("table", table));
  return load_table_schema(db, session, table);
}

Result<PkAndDoc> extract_pk_and_doc(const util::Json& row, const TableSchemaMetadata& schema,
                                    bool typed) {
  const auto compact = [](const util::Json& value) {
    // Sorted keys make the stored document independent of the file's key order: {"b":1,"a":2} is
    // stored as {"a":2,"b":1}.
    return util::write_json(value, util::JsonLayout::Compact, util::KeyOrder::Sorted);
  };
  if (typed) {
    std::optional<std::string> pk;
    if (row.is_object()) {
      // A row that is not an object, or whose pk entry gives no pk text, leaves pk empty and fails
      // below.
      if (auto entry = row.find(schema.pk); entry != row.end()) pk = pk_text_of_json(*entry);
    }
    if (!pk) {
      return fail(
          NimbrookError::sql_execution("JSON row missing pk column '" + schema.pk + "'"));
    }
    return PkAndDoc{std::move(*pk), compact(row)};
  }
  const util::Json* pk = nullptr;
  const util::Json* doc = nullptr;
  if (row.is_object()) {
    // A non-string "pk" such as 7 counts as absent here.
    if (auto entry = row.find("pk"); entry != row.end() && entry->is_string()) pk = &*entry;
    if (auto entry = row.find("doc"); entry != row.end()) doc = &*entry;
  }
  if (pk == nullptr) return fail(NimbrookError::sql_execution("JSON row missing 'pk'"));
  // A row without "doc" is stored as the empty object.
  return PkAndDoc{pk->get<std::string>(), doc == nullptr ? std::string("{}") : compact(*doc)};
}

}  // namespace nimbrook::sql
