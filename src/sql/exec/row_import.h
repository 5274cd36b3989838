// What COPY FROM, the file table functions and CREATE TABLE AS share when
// they turn outside data into rows: reading a text file, the lines of an
// NDJSON text, the pk text of a JSON value, and CSV records as JSON row
// objects keyed by a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "sql/exec/csv.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

// The whole of a regular file as UTF-8 text. Failures are Io errors with
// the system's text (see util::read_regular_file); bytes that are not UTF-8
// fail with "stream did not contain valid UTF-8".
[[nodiscard]] Result<std::string> read_text_file(const std::string& path);

// Calls `visit(number, line)` for every line of `text` that is not empty
// after trimming Unicode white space. Lines end at line feeds, a carriage
// return right before a line feed is dropped, and numbers count from 0 with
// blank lines counted. A line feed at the very end starts no line. Stops at
// the first error `visit` returns and returns it.
template <class Visit>
[[nodiscard]] Status for_each_ndjson_line(std::string_view text, Visit&& visit);

// The JSON value of NDJSON line `number` (counted from 0, as
// for_each_ndjson_line numbers them). A reader error names the line of the
// file: "parse error at line <number + 1>, column <c>: ...", or the
// reader's text after "line <number + 1>: " when it has no position.
[[nodiscard]] Result<util::Json> parse_ndjson_line(std::string_view line, std::size_t number);

// The pk of a row whose pk field holds `value`: a string gives itself; an
// integer its decimal digits; any other number the shortest text that reads
// back to it, without exponent and without fraction when whole (7.0 gives
// "7", 2.5 gives "2.5"), as a typed INSERT renders a number pk. None for
// null, booleans, arrays and objects.
std::optional<std::string> pk_text_of_json(const util::Json& value);

// SqlExecution "Parquet support requires --features parquet": files in that
// format are neither read nor written.
NimbrookError parquet_unsupported();

// A signed 64-bit decimal integer: optional + or -, then digits only.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

// One cell of a CSV record as a JSON value, before it is written.
struct CsvCell {
  enum class Kind { Null, Integer, Float, Bool, Text } kind = Kind::Null;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::string_view text;  // the field itself, for Text

  static CsvCell of_integer(std::int64_t v) { return {Kind::Integer, v, 0, false, {}}; }
  static CsvCell of_float(double v) { return {Kind::Float, 0, v, false, {}}; }
  static CsvCell of_bool(bool v) { return {Kind::Bool, 0, 0, v, {}}; }
  static CsvCell of_text(std::string_view v) { return {Kind::Text, 0, 0, false, v}; }
};

// A field of a CSV record as a cell converter sees it.
struct CsvField {
  const std::string* text = nullptr;  // null: the record has no such field
  bool quoted = false;
  // Missing fields and unquoted empty ones are null; a quoted empty field
  // ("") is the empty text.
  bool is_null() const { return text == nullptr || (text->empty() && !quoted); }
};

// Appends the compact JSON text of `cell`.
void append_cell_json(std::string& out, const CsvCell& cell);
// The pk a cell gives, as pk_text_of_json would for its JSON value.
std::optional<std::string> pk_text_of_cell(const CsvCell& cell);

// The JSON object that a CSV record becomes under a header: one member per
// header name (names trimmed of Unicode white space; a later duplicate name
// takes the place of the earlier one), keys in ascending byte order, the
// value of each from the field at the name's position (fields beyond the
// header are ignored; a record with fewer fields leaves the rest missing).
class CsvObjectLayout {
 public:
  struct Member {
    std::string name;      // trimmed header name
    std::size_t position;  // field index in each record
    std::string key_text;  // the quoted JSON key and its colon
  };

  explicit CsvObjectLayout(const CsvRecord& header);

  // Members in key order.
  const std::vector<Member>& members() const { return members_; }
  // The index of the member called `name` (exact), or none.
  std::optional<std::size_t> find(std::string_view name) const;
  // The field of member `i` in `record` (without text when the record is
  // shorter).
  CsvField field(const CsvRecord& record, std::size_t i) const {
    const std::size_t position = members_[i].position;
    if (position >= record.size()) return {};
    return {&record[position], record.quoted(position)};
  }

  // Writes the object for `record` into `out` (replacing its contents);
  // `convert(i, field)` gives the cell of member `i` from its field (see
  // field()).
  template <class Convert>
  void write(const CsvRecord& record, std::string& out, Convert&& convert) const;

 private:
  std::vector<Member> members_;
};

// ---- templates ----

template <class Visit>
Status for_each_ndjson_line(std::string_view text, Visit&& visit) {
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    const bool ends_with_feed = feed != std::string_view::npos;
    std::string_view line = text.substr(pos, ends_with_feed ? feed - pos : std::string_view::npos);
    if (ends_with_feed && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank_text(line)) NB_TRY(visit(number, line));
    ++number;
    pos = ends_with_feed ? feed + 1 : text.size();
  }
  return {};
}

template <class Convert>
void CsvObjectLayout::write(const CsvRecord& record, std::string& out, Convert&& convert) const {
  out.clear();
  out.push_back('{');
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(members_[i].key_text);
    append_cell_json(out, convert(i, field(record, i)));
  }
  out.push_back('}');
}

}  // namespace nimbrook::sql
