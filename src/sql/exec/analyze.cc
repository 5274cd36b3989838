#include "sql/exec/analyze.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "sql/exec/keyspace.h"
#include "sql/parser/ascii_case.h"
#include "util/json_reader.h"
#include "util/json_scan.h"
#include "util/json_writer.h"

namespace nimbrook::sql {

namespace {

// What one column gathers while the rows go by.
struct ColumnTally {
  std::uint64_t null_count = 0;
  // Every distinct value text with its count; its byte order is the order
  // of equal counts in top_values.
  std::map<std::string, std::uint64_t> frequencies;
};

// A row's document as the statistics read it: parsed by the JSON reader,
// or, for JSON that the reader refuses only for bounds of its own
// (util/json_scan.h), read from its text by the grammar.
struct RowDocument {
  explicit RowDocument(std::string_view text)
      : text(text), parsed(util::parse_json(text, util::DuplicateKeys::KeepLast)),
        grammar_only(!parsed && util::is_json_text(text)) {}

  std::string_view text;
  Result<util::Json> parsed;
  bool grammar_only;
};

// The value text of a member given as its JSON text, read by the grammar:
// a string's text (a lone surrogate as U+FFFD), none for null, the compact
// text of anything else, as write_json gives it for what the reader takes
// (a number beyond a double's range as written, a lone surrogate escape
// inside a container as that escape).
std::optional<std::string> value_text_by_grammar(std::string_view value) {
  util::JsonScanner scan(value, util::JsonBounds::Grammar);
  switch (scan.peek()) {
    case 'n': return std::nullopt;
    case '"': {
      util::JsonStringToken token;
      scan.string(token);
      return util::decode_json_string(token);
    }
    default: {
      std::string text;
      util::append_canonical_json(value, text, util::JsonBounds::Grammar);
      return text;
    }
  }
}

// The value text of member `column` of a row's document, or none.
std::optional<std::string> member_text(const RowDocument& doc, const std::string& column) {
  if (doc.grammar_only) {
    // Keys keep a lone surrogate, so that no column name matches one.
    std::optional<std::string_view> value;
    bool is_object = false;
    std::string key;
    util::scan_object_members(
        doc.text, is_object,
        [&](const util::JsonStringToken& token, std::string_view member) {
          key = util::decode_json_string(token, util::LoneSurrogates::Keep);
          if (key == column) value = member;
        },
        util::JsonBounds::Grammar);
    return value ? value_text_by_grammar(*value) : std::nullopt;
  }
  if (!doc.parsed || !doc.parsed->is_object()) return std::nullopt;
  const auto it = doc.parsed->find(column);
  if (it == doc.parsed->end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return util::write_json(*it, util::JsonLayout::Compact, util::KeyOrder::Sorted);
}

ColumnStatistics finish_analysis(std::string name, ColumnTally tally) {
  ColumnStatistics out;
  out.name = std::move(name);
  out.null_count = tally.null_count;
  out.distinct_count = tally.frequencies.size();
  if (!tally.frequencies.empty()) {
    out.min_value = tally.frequencies.begin()->first;
    out.max_value = tally.frequencies.rbegin()->first;
  }
  out.top_values.assign(tally.frequencies.begin(), tally.frequencies.end());
  std::stable_sort(out.top_values.begin(), out.top_values.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.top_values.size() > kTopValues) out.top_values.resize(kTopValues);
  return out;
}

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void write_optional_text(util::JsonWriter& w, const std::optional<std::string>& text) {
  if (text) w.string(*text);
  else w.null();
}

}  // namespace

std::vector<ColumnStatistics> collect_column_statistics(
    const std::vector<VisibleRow>& rows, const std::vector<TableColumnMetadata>& columns,
    std::string_view pk_column) {
  std::vector<ColumnTally> tallies(columns.size());
  for (const VisibleRow& row : rows) {
    // Parsed at most once per row, and only when a column needs it.
    std::optional<RowDocument> doc;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::optional<std::string> text;
      if (equals_ignore_ascii_case(columns[i].name, pk_column)) {
        text = row.pk;
      } else {
        if (!doc) doc.emplace(row.doc);
        text = member_text(*doc, columns[i].name);
      }
      if (text) tallies[i].frequencies[std::move(*text)] += 1;
      else tallies[i].null_count += 1;
    }
  }
  std::vector<ColumnStatistics> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    out.push_back(finish_analysis(columns[i].name, std::move(tallies[i])));
  }
  return out;
}

std::string encode_table_stats(const TableStats& stats) {
  util::JsonWriter w;
  w.begin_object();
  w.key("row_count").u64(stats.row_count);
  w.key("approx_byte_size").u64(stats.approx_byte_size);
  w.key("avg_row_bytes").u64(stats.avg_row_bytes);
  w.key("last_updated_ms").u64(stats.last_updated_ms);
  w.key("columns").begin_array();
  for (const ColumnStatistics& column : stats.columns) {
    w.begin_object();
    w.key("name").string(column.name);
    w.key("distinct_count").u64(column.distinct_count);
    w.key("null_count").u64(column.null_count);
    w.key("min_value");
    write_optional_text(w, column.min_value);
    w.key("max_value");
    write_optional_text(w, column.max_value);
    w.key("top_values").begin_array();
    for (const auto& [text, count] : column.top_values) {
      w.begin_array().string(text).u64(count).end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<SqlResult> execute_analyze(engine::Database& db, SqlSession& session,
                                  const Statement::Analyze& st) {
  NB_TRY(validate_identifier_kind("table", st.table));
  const TableSchemaMetadata schema = NB_TRY(load_table_schema(db, session, st.table));
  const std::vector<VisibleRow> rows = NB_TRY(scan_visible_rows(db, session, st.table));

  TableStats stats;
  stats.row_count = rows.size();
  for (const VisibleRow& row : rows) stats.approx_byte_size += row.doc.size();
  stats.avg_row_bytes = rows.empty() ? 0 : stats.approx_byte_size / stats.row_count;
  stats.last_updated_ms = now_ms();
  if (schema.doc == "typed") {
    stats.columns = collect_column_statistics(rows, schema.columns, schema.pk);
  }

  const std::string key = stats_meta_key(st.table);
  const std::string record = encode_table_stats(stats);
  const std::uint64_t ts = NB_TRY(db.put(
      engine::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
      engine::Bytes(record.begin(), record.end()), 0, kValidForever));

  std::string message = "ANALYZE " + st.table + ": " + std::to_string(stats.row_count) +
                        " rows, ~" + std::to_string(stats.approx_byte_size) + " bytes";
  if (!stats.columns.empty()) {
    message += ", " + std::to_string(stats.columns.size()) + " column stats";
  }
  return SqlResult::Affected{ts, std::move(message), stats.row_count};
}

}  // namespace nimbrook::sql
