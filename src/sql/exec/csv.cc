#include "sql/exec/csv.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "util/unicode.h"

namespace nimbrook::sql {

namespace {

bool needs_quotes(std::string_view field) {
  return field.find_first_of(",\"\n\r") != std::string_view::npos;
}

// The position of the first of `stops` at or after `from`, or text.size().
std::size_t find_stop(std::string_view text, std::size_t from, std::string_view stops) {
  const std::size_t at = text.find_first_of(stops, from);
  return at == std::string_view::npos ? text.size() : at;
}

}  // namespace

std::string csv_quote(std::string_view field) {
  std::string out;
  append_csv_field(out, field);
  return out;
}

void append_csv_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

bool is_blank_text(std::string_view text) {
  if (text.empty()) return true;
  // Most records start with a visible ASCII character: no need to decode.
  const auto first = static_cast<unsigned char>(text.front());
  if (first < 0x80 && first > ' ') return false;
  return util::trim_white_space(text).empty();
}

bool CsvRecord::is_blank() const { return is_blank_text(raw_); }

std::string& CsvRecord::start_field() {
  if (size_ == fields_.size()) {
    fields_.emplace_back();
    quoted_.push_back(0);
  }
  quoted_[size_] = 0;
  std::string& field = fields_[size_++];
  field.clear();
  return field;
}

bool CsvReader::next(CsvRecord& record) {
  if (pos_ >= text_.size()) return false;
  record.size_ = 0;
  std::string* field = &record.start_field();
  const std::size_t start = pos_;
  std::size_t i = pos_;
  std::size_t field_start = pos_;
  bool in_quotes = false;
  bool ended_by_line_feed = false;
  while (i < text_.size()) {
    if (in_quotes) {
      const std::size_t stop = find_stop(text_, i, "\"");
      field->append(text_.substr(i, stop - i));
      i = stop;
      if (i == text_.size()) break;
      if (i + 1 < text_.size() && text_[i + 1] == '"') {
        field->push_back('"');
        i += 2;
      } else {
        in_quotes = false;
        ++i;
      }
      continue;
    }
    const std::size_t stop = find_stop(text_, i, ",\"\n");
    field->append(text_.substr(i, stop - i));
    i = stop;
    if (i == text_.size()) break;
    if (text_[i] == ',') {
      field = &record.start_field();
      field_start = i + 1;
    } else if (text_[i] == '"') {
      in_quotes = true;
      record.quoted_[record.size_ - 1] = 1;
    } else {
      ended_by_line_feed = true;
      break;
    }
    ++i;
  }
  if (in_quotes) {
    // The quote swallowed the rest of the text: no record comes of it.
    unclosed_field_ = field_start;
    pos_ = text_.size();
    record.size_ = 0;
    return false;
  }
  record.raw_ = text_.substr(start, i - start);
  pos_ = ended_by_line_feed ? i + 1 : i;
  // The carriage return of a CRLF line end: it stood outside quotes (so did
  // the line feed right after it), so it is the last byte of the last field.
  if (ended_by_line_feed && record.raw_.ends_with('\r')) {
    record.raw_.remove_suffix(1);
    field->pop_back();
  }
  return true;
}

Status CsvReader::status() const {
  if (unclosed_field_ == std::string_view::npos) return {};
  const std::string_view before = text_.substr(0, unclosed_field_);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  return fail(NimbrookError::sql_execution("CSV field beginning on line " + std::to_string(line) +
                                           " has no closing quote"));
}

}  // namespace nimbrook::sql
