#include "sql/exec/typed_cells.h"

#include <cmath>

#include "sql/exec/csv.h"
#include "util/json_reader.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/number_text.h"

namespace nimbrook::sql {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The cell text of a string member.
void set_text_cell(std::string& cell, std::string_view text) {
  cell.clear();
  // An empty text is written quoted, so that it reads back as itself and
  // not as the null of an empty cell.
  if (text.empty()) cell.append("\"\"");
  append_csv_field(cell, text);
}

// The cell text of a number member: its JSON text as the writer writes it,
// or as it stands when it is beyond a double's range (read by the grammar).
void set_number_cell(std::string& cell, const util::JsonNumberToken& n) {
  cell.clear();
  switch (n.kind) {
    case util::JsonNumberToken::Kind::Unsigned: util::append_u64(cell, n.u); break;
    case util::JsonNumberToken::Kind::Signed: util::append_i64(cell, n.i); break;
    case util::JsonNumberToken::Kind::Float:
      if (std::isfinite(n.f)) {
        util::append_json_float(cell, n.f);
      } else {
        cell.append(n.text);
      }
      break;
  }
}

// The cell text of a member given as its JSON text, read by the grammar.
// REQUIRES: `value` is one JSON value by the grammar.
void set_cell_of_value_text(std::string& cell, std::string_view value) {
  util::JsonScanner scan(value, util::JsonBounds::Grammar);
  switch (scan.peek()) {
    case 'n': cell.clear(); return;
    case 't': cell.assign("true"); return;
    case 'f': cell.assign("false"); return;
    case '"': {
      util::JsonStringToken token;
      scan.string(token);
      set_text_cell(cell, util::decode_json_string(token));
      return;
    }
    case '{':
    case '[': {
      std::string canonical;
      util::append_canonical_json(value, canonical, util::JsonBounds::Grammar);
      cell.clear();
      append_csv_field(cell, canonical);
      return;
    }
    default: {
      util::JsonNumberToken token;
      scan.number(token);
      set_number_cell(cell, token);
    }
  }
}

// The events of one document turned into the cells of its top-level scalar
// members, whichever reader produces them. A reader stops early (the handler
// returns false) once the outcome is known: the root is not an object (all
// cells empty), a column member is an array or object (the row goes
// through the DOM), or the document is beyond what the DOM reader takes
// (the row is read by the grammar).
class CellEvents {
 public:
  enum class Outcome { Cells, Empty, NeedsDom, Refused };

  CellEvents(const std::unordered_map<std::string_view, std::size_t>& column_of,
             std::vector<std::string>& cells)
      : column_of_(column_of), cells_(cells) {}

  Outcome outcome() const { return outcome_; }

  bool null() { return scalar([](std::string& cell) { cell.clear(); }); }
  bool boolean(bool v) {
    return scalar([v](std::string& cell) { cell.assign(v ? "true" : "false"); });
  }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }

 protected:
  template <class Set>
  bool scalar(Set set) {
    if (depth_ == 0) return stop(Outcome::Empty);  // the root is no object
    if (depth_ == 1 && column_ != kNone) set(cells_[column_]);
    return true;
  }
  bool enter_object() {
    if (depth_ == 1 && column_ != kNone) return stop(Outcome::NeedsDom);
    return enter();
  }
  bool enter_array() {
    if (depth_ == 0) return stop(Outcome::Empty);
    if (depth_ == 1 && column_ != kNone) return stop(Outcome::NeedsDom);
    return enter();
  }
  // A member's key: at the top level, it selects the column its value fills.
  void select_column(std::string_view key) {
    if (depth_ != 1) return;
    const auto it = column_of_.find(key);
    column_ = it == column_of_.end() ? kNone : it->second;
  }
  bool stop(Outcome outcome) {
    outcome_ = outcome;
    return false;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  bool enter() {
    if (++depth_ > util::kJsonMaxDepth) return stop(Outcome::Refused);  // as the DOM reader
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  const std::unordered_map<std::string_view, std::size_t>& column_of_;
  std::vector<std::string>& cells_;
  std::size_t depth_ = 0;
  std::size_t column_ = kNone;
  Outcome outcome_ = Outcome::Cells;
};

// The JSON reader's SAX events.
class TypedCellsSax : public CellEvents {
 public:
  using CellEvents::CellEvents;

  bool number_integer(util::Json::number_integer_t v) {
    return scalar([v](std::string& cell) {
      cell.clear();
      // Only negative literals arrive here, so 0 is "-0", a float.
      if (v == 0) {
        util::append_json_float(cell, -0.0);
      } else {
        util::append_i64(cell, v);
      }
    });
  }
  bool number_unsigned(util::Json::number_unsigned_t v) {
    return scalar([v](std::string& cell) {
      cell.clear();
      util::append_u64(cell, v);
    });
  }
  bool number_float(util::Json::number_float_t v, const util::Json::string_t& /*text*/) {
    return scalar([v](std::string& cell) {
      cell.clear();
      util::append_json_float(cell, v);
    });
  }
  bool string(util::Json::string_t& v) {
    return scalar([&v](std::string& cell) { set_text_cell(cell, v); });
  }
  bool binary(util::Json::binary_t& /*v*/) { return stop(Outcome::Empty); }
  bool start_object(std::size_t /*elements*/) { return enter_object(); }
  bool start_array(std::size_t /*elements*/) { return enter_array(); }
  bool key(util::Json::string_t& k) {
    select_column(k);
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const util::Json::exception& /*ex*/) {
    return stop(Outcome::Refused);
  }
};

// The JSON scanner's events (one DOM-free pass). A pass that returns true
// filled every cell exactly as the SAX reader would; on false, `outcome()`
// says whether the handler stopped with a known outcome (Empty, NeedsDom)
// or the scanner could not vouch for the text (Cells: the caller then
// reads the row the plain way).
class ScannedCells : public CellEvents {
 public:
  using CellEvents::CellEvents;

  bool number(const util::JsonNumberToken& n) {
    return scalar([&n](std::string& cell) { set_number_cell(cell, n); });
  }
  bool string(const util::JsonStringToken& token) {
    return scalar([&token](std::string& cell) {
      if (!token.has_escapes) {
        set_text_cell(cell, token.raw);
      } else {
        set_text_cell(cell, util::decode_json_string(token));
      }
    });
  }
  bool begin_object() { return enter_object(); }
  bool begin_array() { return enter_array(); }
  bool key(const util::JsonStringToken& token) {
    if (!token.has_escapes) {
      select_column(token.raw);
    } else {
      select_column(util::decode_json_string(token));
    }
    return true;
  }
};

}  // namespace

TypedCells::TypedCells(const std::vector<TableColumnMetadata>& columns) {
  names_.reserve(columns.size());
  for (const TableColumnMetadata& column : columns) names_.push_back(column.name);
  // Views into names_, which no longer changes. A name declared twice maps
  // to its first column; append_row copies the cell to the others.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    first_of_.push_back(column_of_.emplace(names_[i], i).first->second);
  }
  cells_.resize(names_.size());
}

bool TypedCells::read_through_dom(std::string_view doc) {
  for (std::string& cell : cells_) cell.clear();
  auto parsed = util::parse_json(doc, util::DuplicateKeys::KeepLast);
  if (!parsed) return false;
  if (!parsed->is_object()) return true;
  for (const auto& [key, value] : parsed->items()) {
    const auto it = column_of_.find(key);
    if (it == column_of_.end()) continue;
    std::string& cell = cells_[it->second];
    cell.clear();
    if (value.is_null()) continue;
    if (value.is_boolean()) {
      cell.assign(value.get<bool>() ? "true" : "false");
    } else if (value.is_number_unsigned()) {
      util::append_u64(cell, value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
      util::append_i64(cell, value.get<std::int64_t>());
    } else if (value.is_number_float()) {
      util::append_json_float(cell, value.get<double>());
    } else if (value.is_string()) {
      set_text_cell(cell, value.get_ref<const std::string&>());
    } else {
      append_csv_field(cell,
                       util::write_json(value, util::JsonLayout::Compact, util::KeyOrder::Sorted));
    }
  }
  return true;
}

void TypedCells::read_by_grammar(std::string_view doc) {
  for (std::string& cell : cells_) cell.clear();
  bool is_object = false;
  std::string key_text;
  const bool is_json = util::scan_object_members(
      doc, is_object,
      [&](const util::JsonStringToken& key, std::string_view value) {
        key_text = util::decode_json_string(key, util::LoneSurrogates::Keep);
        const auto it = column_of_.find(key_text);
        if (it != column_of_.end()) set_cell_of_value_text(cells_[it->second], value);
      },
      util::JsonBounds::Grammar);
  if (!is_json) {
    for (std::string& cell : cells_) cell.clear();
  }
}

void TypedCells::append_row(std::string_view doc, std::string& out) {
  if (!append_scanned_row(doc, out)) append_read_row(doc, out);
}

bool TypedCells::append_scanned_row(std::string_view doc, std::string& out) {
  for (std::string& cell : cells_) cell.clear();
  ScannedCells scanned(column_of_, cells_);
  if (!util::walk_json(doc, scanned)) {
    switch (scanned.outcome()) {
      case ScannedCells::Outcome::Cells:
      case ScannedCells::Outcome::Refused:
        return false;  // the scanner cannot vouch for it
      case ScannedCells::Outcome::NeedsDom:
        if (!read_through_dom(doc)) return false;
        break;
      case ScannedCells::Outcome::Empty:
        for (std::string& cell : cells_) cell.clear();
        break;
    }
  }
  join_cells(out);
  return true;
}

void TypedCells::join_cells(std::string& out) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(cells_[first_of_[i]]);
  }
}

void TypedCells::append_read_row(std::string_view doc, std::string& out) {
  for (std::string& cell : cells_) cell.clear();
  TypedCellsSax sax(column_of_, cells_);
  // The DOM reader refuses a leading byte-order mark and a NUL byte (which
  // the library alone takes for the end of the input); so does this path.
  const bool parsed = !doc.starts_with(kByteOrderMark) && doc.find('\0') == std::string_view::npos &&
                      util::Json::sax_parse(doc.begin(), doc.end(), &sax,
                                            util::Json::input_format_t::json,
                                            /*strict=*/true);
  if (!parsed) {
    switch (sax.outcome()) {
      case CellEvents::Outcome::Empty:
        for (std::string& cell : cells_) cell.clear();
        break;
      case CellEvents::Outcome::NeedsDom:
        if (read_through_dom(doc)) break;
        [[fallthrough]];
      case CellEvents::Outcome::Cells:
      case CellEvents::Outcome::Refused:
        // Not what the reader takes: JSON by the grammar all the same, or
        // no JSON at all (empty cells).
        read_by_grammar(doc);
        break;
    }
  }
  join_cells(out);
}

}  // namespace nimbrook::sql
