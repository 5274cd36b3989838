// COPY table TO path and COPY table FROM path, in CSV, JSON or NDJSON form.
//
// A table's rows take one of two layouts in a file, decided by its declared
// columns: legacy (a pk and a document: at most one column, or two of which
// one is named exactly "doc") or typed (one JSON object per row, holding
// every column). COPY TO reads every live row the session sees, builds the
// whole file in memory and replaces the target through a temporary file in
// the target's directory; it never writes inside the open database's
// directory. COPY FROM reads the whole file (a regular file of UTF-8 text)
// before writing the first row, and writes each row through write_put in
// file order: the first failing row ends the statement, rows before it stay
// written (or staged inside a transaction). Imported rows are not added to
// full-text posting lists or time-series buckets.
#pragma once

#include <string>

#include "engine/database.h"
#include "error.h"
#include "sql/exec/catalog.h"
#include "sql/exec/session.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

// Affected: no commit timestamp, "exported N rows to PATH", N.
[[nodiscard]] Result<SqlResult> execute_copy_to(engine::Database& db, SqlSession& session,
                                                const Statement::CopyTo& copy);
// Affected: the commit timestamp of the last row written directly (none
// when all were staged or none was written), "imported N rows from PATH", N.
[[nodiscard]] Result<SqlResult> execute_copy_from(engine::Database& db, SqlSession& session,
                                                  const Statement::CopyFrom& copy);

// True for the legacy layout (see above), false for the typed one.
bool is_legacy_copy_layout(const TableSchemaMetadata& schema);

// The pk and document of one JSON row of a COPY FROM file.
struct PkAndDoc {
  std::string pk;
  std::string doc;
};
// Typed layout: the row must be an object whose entry for the pk column is
// a number or a string (else "JSON row missing pk column '<pk>'"); the
// document is the whole row, compact with sorted keys. Legacy layout: the
// entry "pk" must be a string (else "JSON row missing 'pk'"); the document
// is the entry "doc", compact with sorted keys, or {} without one. The pk is
// not validated here.
[[nodiscard]] Result<PkAndDoc> extract_pk_and_doc(const util::Json& row,
                                                  const TableSchemaMetadata& schema, bool typed);

// The common start of both directions: the table name check, then its
// schema ("table <t> does not exist" when it has none).
[[nodiscard]] Result<TableSchemaMetadata> load_copy_schema(engine::Database& db,
                                                           const SqlSession& session,
                                                           const std::string& table);

}  // namespace nimbrook::sql
