// CSV text as COPY and read_csv read and write it.
//
// Writing: records are lines ended by a line feed, fields are separated by
// commas; a field holding a comma, a double quote, a line feed or a carriage
// return is written between double quotes with each inner double quote
// doubled; every other field is written as it is.
//
// Reading: a record ends at a line feed outside quotes, so a quoted field
// may span lines; a carriage return right before that line feed is not part
// of the record. Within a record, a double quote outside quotes enters
// quotes wherever it stands in a field; inside quotes, two double quotes
// give one and a single one leaves quotes; a comma outside quotes ends the
// field. Nothing is trimmed. A quote still open at the end of the text is
// an error naming the line where its field began: the reader stops there
// and reports no record past the last whole one. Every record has at least
// one field (an empty line has one empty field). A line feed at the very end of the text ends the last
// record and starts none. Whatever is written reads back to the same
// fields. A field remembers whether it held quotes, so that readers can
// tell a quoted empty field ("") from an empty one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace nimbrook::sql {

// True when `text` is empty after trimming Unicode white space.
bool is_blank_text(std::string_view text);

// The CSV form of one field.
std::string csv_quote(std::string_view field);
// Appends the CSV form of one field to `out`.
void append_csv_field(std::string& out, std::string_view field);

// The fields of one record. Filled by CsvReader::next, which reuses the
// storage of the previous record.
class CsvRecord {
 public:
  std::size_t size() const { return size_; }
  // REQUIRES: i < size().
  const std::string& operator[](std::size_t i) const { return fields_[i]; }
  // True when field i held a double quote (so "" is a quoted empty field).
  // REQUIRES: i < size().
  bool quoted(std::size_t i) const { return quoted_[i] != 0; }
  // The record as it stands in the text, without its line end. Valid while
  // the text given to the reader lives.
  std::string_view raw() const { return raw_; }
  // True when the record's text is empty after trimming Unicode white space
  // (a quoted empty field is not blank).
  bool is_blank() const;

 private:
  friend class CsvReader;
  std::string& start_field();

  std::vector<std::string> fields_;  // the first size_ are this record's
  std::vector<char> quoted_;         // beside fields_
  std::size_t size_ = 0;
  std::string_view raw_;
};

// Reads the records of a whole text one after the other. The text must
// outlive the reader and the records it fills.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // Reads the next record into `record`; false when the text is used up or
  // the reader stopped at a fault, which status() then tells. Callers check
  // status() once next() has returned false.
  bool next(CsvRecord& record);

  // Ok, or the SqlExecution error "CSV field beginning on line <n> has no
  // closing quote" (lines of the text counted from 1) once a quoted field
  // has run to the end of the text.
  [[nodiscard]] Status status() const;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  // Where the field whose quote was never closed began; npos: no fault.
  std::size_t unclosed_field_ = std::string_view::npos;
};

}  // namespace nimbrook::sql
