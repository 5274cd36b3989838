// The CSV cells of a typed row: for each declared column, the text of the
// document's top-level member of that name.
//
// A cell is empty for a missing member and for null; true and false give
// "true" and "false"; a number its JSON text; a string its text through
// CSV quoting ("" for the empty text, so that it reads back as itself); an
// array or object its compact JSON text (keys sorted), quoted as needed. A
// document that is not JSON, or is not an object, gives empty cells. A
// member named twice counts with its later value.
//
// Rows are read in one pass of the JSON scanner when it can vouch for the
// document, which is what exporting large tables spends its time on, and
// through the JSON reader's events where it cannot; a column member holding
// an array or object sends that row through the DOM. A document the reader
// refuses only for bounds of its own is read by the JSON grammar
// (util/json_scan.h): a number beyond a double's range gives its text as it
// stands, a lone surrogate in a string U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/exec/catalog.h"

namespace nimbrook::sql {

class TypedCells {
 public:
  explicit TypedCells(const std::vector<TableColumnMetadata>& columns);

  // Appends the cells of `doc`, joined by commas, to `out`: the scanned
  // pass, or the read one where that declines.
  void append_row(std::string_view doc, std::string& out);

  // append_row through one pass of the JSON scanner; false (nothing
  // appended) when the scanner cannot vouch for `doc`.
  bool append_scanned_row(std::string_view doc, std::string& out);
  // append_row through the JSON reader's events, for any document; where
  // the scanned pass answers, the two append the same text.
  void append_read_row(std::string_view doc, std::string& out);

 private:
  // Fills cells_ from a DOM of `doc`; false (cells empty) when the reader
  // refuses it.
  bool read_through_dom(std::string_view doc);
  // Fills cells_ from `doc` read by the grammar (empty when it is not JSON).
  void read_by_grammar(std::string_view doc);
  // Appends the current cells, joined by commas.
  void join_cells(std::string& out) const;

  std::vector<std::string> names_;
  std::unordered_map<std::string_view, std::size_t> column_of_;  // views into names_
  std::vector<std::size_t> first_of_;  // per column: the first column of its name
  std::vector<std::string> cells_;  // the current row's cell texts, in column order
};

}  // namespace nimbrook::sql
