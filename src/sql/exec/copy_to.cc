// COPY table TO path: every live row of the table, as the session sees it,
// in key order, written as one file.
#include <span>
#include <string>
#include <vector>

#include "sql/exec/copy.h"
#include "sql/exec/csv.h"
#include "sql/exec/select_projection.h"
#include "util/file.h"
#include "util/json_writer.h"
#include "util/number_text.h"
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

// A stored document read as JSON for export; one that does not parse counts
// as an empty object.
util::Json parse_or_empty_object(std::string_view doc) {
  auto parsed = util::parse_json(doc, util::DuplicateKeys::KeepLast);
  return parsed ? std::move(*parsed) : util::Json::object();
}

// Appends one typed cell: empty for a missing value or null, true/false, a
// number's JSON text, a string's text ("" for the empty text), an array's
// or object's compact JSON.
void append_typed_cell(std::string& out, const util::Json* value) {
  if (value == nullptr || value->is_null()) return;
  if (value->is_boolean()) {
    out.append(value->get<bool>() ? "true" : "false");
  } else if (value->is_number_unsigned()) {
    util::append_u64(out, value->get<std::uint64_t>());
  } else if (value->is_number_integer()) {
    util::append_i64(out, value->get<std::int64_t>());
  } else if (value->is_number_float()) {
    util::append_json_float(out, value->get<double>());
  } else if (value->is_string()) {
    // An empty text is written quoted, so that it reads back as itself and
    // not as the null of an empty cell.
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty()) out.append("\"\"");
    append_csv_field(out, text);
  } else {
    append_csv_field(out,
                     util::write_json(*value, util::JsonLayout::Compact, util::KeyOrder::Sorted));
  }
}

std::string write_csv(const TableSchemaMetadata& schema, bool legacy,
                      const std::vector<VisibleRow>& rows) {
  std::string out;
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
      const util::Json doc = parse_or_empty_object(row.doc);
      for (std::size_t i = 0; i < schema.columns.size(); ++i) {
        if (i > 0) out.push_back(',');
        const util::Json* value = nullptr;
        if (doc.is_object()) {
          if (auto entry = doc.find(schema.columns[i].name); entry != doc.end()) value = &*entry;
        }
        append_typed_cell(out, value);
      }
    }
    out.push_back('\n');
  }
  return out;
}

// One row as a JSON object: {"doc": D, "pk": pk} in the legacy layout, the
// parsed document in the typed one.
void write_row_object(util::JsonWriter& writer, bool legacy, const VisibleRow& row) {
  if (legacy) {
    writer.begin_object().key("doc").value(decode_row_json(row.doc), util::KeyOrder::Sorted);
    writer.key("pk").string(row.pk).end_object();
  } else {
    writer.value(parse_or_empty_object(row.doc), util::KeyOrder::Sorted);
  }
}

std::string write_json_array(bool legacy, const std::vector<VisibleRow>& rows) {
  util::JsonWriter writer(util::JsonLayout::Pretty);
  writer.begin_array();
  for (const VisibleRow& row : rows) write_row_object(writer, legacy, row);
  writer.end_array();
  return writer.take();
}

std::string write_ndjson(bool legacy, const std::vector<VisibleRow>& rows) {
  std::string out;
  for (const VisibleRow& row : rows) {
    util::JsonWriter writer;
    write_row_object(writer, legacy, row);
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
