// The debug text of the syntax tree: one line that names every variant and
// field in declaration order, e.g.
//   Select { ctes: [], from: Named("t"), items: [AllColumns], join: None, ... }
// EXPLAIN prints it when no plan can be made, and plan Filter lines embed the
// debug text of the filter. The format is user-visible and fixed:
//  - a variant without fields is its name; with named fields
//    `Name { field: value, ... }`; with unnamed fields `Name(v1, v2)`;
//  - texts are double-quoted with \" \\ \t \r \n \0 escapes, and characters
//    that are not printable (see debug_escape_code_point) as \u{hex};
//  - floats per append_debug_float; unsigned integers in decimal; booleans
//    `true`/`false`; optionals `None` / `Some(v)`; lists `[a, b]`; pairs
//    `(a, b)`; children in place.
// Rendering takes a run of one operator in a loop and recurses only as deep
// as the tree nests.
#pragma once

#include <string>
#include <string_view>

#include "sql/parser/ast.h"

namespace nimbrook::sql {

std::string debug_text(const Statement& statement);
std::string debug_text(const Expr& expr);
std::string debug_text(const TableRef& table);
std::string debug_text(const SelectItem& item);
std::string debug_text(const JoinSpec& join);
std::string debug_text(const ColumnDef& column);
std::string debug_text(const CteClause& cte);
std::string debug_text(const TemporalClause& clause);

// A text in double quotes with the escapes above.
void append_debug_quoted(std::string& out, std::string_view text);

// True for the code points written as \u{hex} inside quoted text: general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs other than U+0020, and
// Grapheme_Extend characters. (\t \r \n \0 have their own short escapes.)
bool debug_escape_code_point(char32_t c);

// A float in its shortest round-trip digits: positional with a fractional
// part when 1e-4 <= |v| < 1e16 or v is zero (1.0, 0.0001, 123.25),
// otherwise exponent form with a lower-case e and no plus sign (1e16,
// 2.5e-5); infinities are `inf` / `-inf`, NaN is `NaN`.
void append_debug_float(std::string& out, double value);

}  // namespace nimbrook::sql
