// COPY table TO path: every live row of the table, as the session sees it,
// in key order, written as one file.
#include <span>
#include <string>
#include <vector>

#include "sql/eval/sql_json.h"
#include "sql/exec/copy.h"
#include "sql/exec/csv.h"
#include "sql/exec/row_import.h"
#include "sql/exec/select_projection.h"
#include "sql/exec/typed_cells.h"
#include "util/file.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace {

// The real path to write, refused when it lies inside the database's own
// directory: replacing a file there would destroy the database's logs,
// table files or manifest.
Result<std::string> export_target(const engine::Database& db, const std::string& path) {
  const std::string target = NB_TRY(util::real_write_target(path));
  const std::string root = NB_TRY(util::real_path(db.root()));
  const bool inside =
      target == root ||
      (target.starts_with(root) && (root.ends_with('/') || target[root.size()] == '/'));
  if (inside) {
    return fail(NimbrookError::sql_execution(
        "COPY TO cannot write inside the database directory: " + path));
  }
  return target;
}

std::string write_csv(const TableSchemaMetadata& schema, bool legacy,
                      const std::vector<VisibleRow>& rows) {
  std::string out;
  std::size_t estimate = 0;
  for (const VisibleRow& row : rows) estimate += row.pk.size() + row.doc.size() + 4;
  out.reserve(estimate);
  TypedCells cells(schema.columns);
  // The header names what the lines hold: in the legacy layout the pk
  // column and the document, whatever columns the schema declares.
  if (legacy) {
    append_csv_field(out, schema.pk);
    out.append(",doc");
  } else {
    for (std::size_t i = 0; i < schema.columns.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_csv_field(out, schema.columns[i].name);
    }
  }
  out.push_back('\n');
  for (const VisibleRow& row : rows) {
    if (legacy) {
      append_csv_field(out, row.pk);
      out.push_back(',');
      append_csv_field(out, util::decode_utf8_lossy(row.doc));
    } else {
      cells.append_row(row.doc, out);
    }
    out.push_back('\n');
  }
  return out;
}

// One row as a JSON object: {"doc": D, "pk": pk} in the legacy layout, the
// document read as JSON in the typed one (one that is not JSON counts as an
// empty object). Documents are written from their canonical text, so that
// one the JSON reader refuses only for bounds of its own is written whole,
// as it reads (util/json_scan.h). `text` is scratch space.
void write_row_object(util::JsonWriter& writer, bool legacy, const VisibleRow& row,
                      std::string& text) {
  text.clear();
  if (legacy) {
    append_row_json(text, row.doc);
    writer.begin_object().key("doc").json_text(text);
    writer.key("pk").string(row.pk).end_object();
  } else {
    if (!util::append_canonical_json(row.doc, text, util::JsonBounds::Grammar)) text = "{}";
    writer.json_text(text);
  }
}

// The deepest level of a JSON file laid out with a line per member: the
// array, a legacy row's object, and a document as deep as SQL reads stored
// documents (kMaxRowJsonDepth). Levels below it are written compactly, so
// that the file grows with what is stored, not with a document's depth
// times its size.
std::size_t indented_depth(bool legacy) { return (legacy ? 2 : 1) + kMaxRowJsonDepth; }

std::string write_json_array(bool legacy, const std::vector<VisibleRow>& rows) {
  util::JsonWriter writer(util::JsonLayout::Pretty, indented_depth(legacy));
  std::string text;
  writer.begin_array();
  for (const VisibleRow& row : rows) write_row_object(writer, legacy, row, text);
  writer.end_array();
  return writer.take();
}

std::string write_ndjson(bool legacy, const std::vector<VisibleRow>& rows) {
  std::string out;
  std::string text;
  for (const VisibleRow& row : rows) {
    util::JsonWriter writer;
    write_row_object(writer, legacy, row, text);
    out.append(writer.text());
    out.push_back('\n');
  }
  return out;
}

}  // namespace

Result<SqlResult> execute_copy_to(engine::Database& db, SqlSession& session,
                                  const Statement::CopyTo& copy) {
  const TableSchemaMetadata schema = NB_TRY(load_copy_schema(db, session, copy.table));
  const bool legacy = is_legacy_copy_layout(schema);
  if (copy.format == CopyFormat::Parquet) return fail(parquet_unsupported());
  const std::string target = NB_TRY(export_target(db, copy.path));
  const std::vector<VisibleRow> rows = NB_TRY(scan_visible_rows(db, session, copy.table));

  std::string text;
  switch (copy.format) {
    case CopyFormat::Csv: text = write_csv(schema, legacy, rows); break;
    case CopyFormat::Json: text = write_json_array(legacy, rows); break;
    case CopyFormat::Ndjson: text = write_ndjson(legacy, rows); break;
    case CopyFormat::Parquet: break;  // refused above
  }
  NB_TRY(util::replace_file(
      target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  const std::uint64_t n = rows.size();
  return SqlResult::Affected{std::nullopt,
                             "exported " + std::to_string(n) + " rows to " + copy.path, n};
}

}  // namespace nimbrook::sql
