/*
 * Holds helpers for importing rows from files. It reads a whole file as UTF-8 text, parses one
 * NDJSON line and renames the error position to that line's number, and turns JSON values and CSV
 * cells into pk text or JSON text. It also builds a CSV header's layout, with names sorted by
 * bytes and each key's JSON text written once up front.
 */
#include "sql/exec/row_import.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "sql/eval/sql_value.h"
#include "util/file.h"
#include "util/json_writer.h"
#include "util/number_text.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace {

// A float pk as a typed INSERT renders it.
std::string pk_text_of_float(double value) { return SqlValue::number(value).to_sort_string(); }

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  std::string text = NB_TRY(util::read_regular_file(path));
  // A file that reads without error but holds invalid UTF-8 still fails, as an io error.
  if (!util::is_valid_utf8(text)) {
    return fail(NimbrookError::io("stream did not contain valid UTF-8"));
  }
  return text;
}

Result<util::Json> parse_ndjson_line(std::string_view line, std::size_t number) {
  auto parsed = util::parse_json(line, util::DuplicateKeys::KeepLast);
  if (parsed) return parsed;
  // The reader sees the line alone, so every position it gives is on its
  // line 1 (it counts line feeds only, and a line holds none).
  const std::string& detail = parsed.error().detail();
  const std::string line_name = "line " + std::to_string(number + 1);
  constexpr std::string_view kFirstLine = "parse error at line 1, ";
  if (detail.starts_with(kFirstLine)) {
    return fail(NimbrookError::json("parse error at " + line_name + ", " +
                                    detail.substr(kFirstLine.size())));
  }
  // Any other detail gets the line name put in front of it.
  return fail(NimbrookError::json(line_name + ": " + detail));
}

// Unsigned is tested before signed so that values above the int64 range keep their digits.
// Booleans, null, arrays and objects give no pk.
std::optional<std::string> pk_text_of_json(const util::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return pk_text_of_float(value.get<double>());
  return std::nullopt;
}

// Takes one optional sign and then at least one digit only. "", "+", " 1" and "1.0" all give
// nullopt.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(),
                                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  // from_chars fails on a magnitude above 2^64-1, which also yields nullopt.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // A negative value may reach 2^63: "-9223372036854775808" gives magnitude 2^63, and ~m+1 is
    // that same bit pattern, which is INT64_MIN.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // Negate in unsigned arithmetic: -2^63 has no positive counterpart.
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  // A positive value stops at 2^63-1; "9223372036854775808" gives nullopt.
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

void append_cell_json(std::string& out, const CsvCell& cell) {
  switch (cell.kind) {
    case CsvCell::Kind::Null: out.append("null"); return;
    case CsvCell::Kind::Integer: util::append_i64(out, cell.integer); return;
    case CsvCell::Kind::Float: util::append_json_float(out, cell.number); return;
    case CsvCell::Kind::Bool: out.append(cell.boolean ? "true" : "false"); return;
    case CsvCell::Kind::Text: util::append_json_string(out, cell.text); return;
  }
}

// Only null and boolean cells have no pk text.
std::optional<std::string> pk_text_of_cell(const CsvCell& cell) {
  switch (cell.kind) {
    case CsvCell::Kind::Integer: return std::to_string(cell.integer);
    case CsvCell::Kind::Float: return pk_text_of_float(cell.number);
    case CsvCell::Kind::Text: return std::string(cell.text);
    case CsvCell::Kind::Null:
    case CsvCell::Kind::Bool: return std::nullopt;
  }
  return std::nullopt;
}

// Header names are trimmed first. For the header " a","b","a", a maps to position 2 and b to 1,
// and the members come out as a, b, each with its key text ready to write, such as the quoted a
// followed by ':'.
CsvObjectLayout::CsvObjectLayout(const CsvRecord& header) {
  // Sorted by name bytes; a later position of a name replaces the earlier.
  std::map<std::string, std::size_t> positions;
  for (std::size_t i = 0; i < header.size(); ++i) {
    positions[std::string(util::trim_white_space(header[i]))] = i;
  }
  members_.reserve(positions.size());
  for (auto& [name, position] : positions) {
    std::string key_text;
    util::append_json_string(key_text, name);
    key_text.push_back(':');
    members_.push_back(Member{name, position, std::move(key_text)});
  }
}

// The search is linear over the sorted members. It returns the index in members_, not the CSV
// column position.
std::optional<std::size_t> CsvObjectLayout::find(std::string_view name) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].name == name) return i;
  }
  return std::nullopt;
}

NimbrookError parquet_unsupported() {
  return NimbrookError::sql_execution("Parquet support requires --features parquet");
}

}  // namespace nimbrook::sql
