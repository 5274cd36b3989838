// Reading the document fields an expression needs without parsing the
// whole document into a DOM. A `FieldPlan` lists, once per query, the
// top-level fields its expressions read (columns other than pk and doc, and
// the first step of doc.a.b accesses). `DocFields` then finds all of them in
// one validating pass over a row's document and turns the one asked for into
// the SqlValue the DOM would give. Whenever the pass cannot vouch for the
// document (see util/json_scan.h) it says so, and the caller reads the
// document with the full JSON reader instead, so every answer is the one the
// full reader gives: a document that is not valid JSON reads as null
// everywhere, a repeated key keeps its last value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/eval/sql_value.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

class FieldPlan {
 public:
  // Plans stay small so that matching a member key against them stays
  // cheap; a field beyond the limit is simply read through the full reader.
  static constexpr std::size_t kMaxFields = 32;

  FieldPlan() = default;
  // The fields read by `expr` (and its sub-expressions).
  explicit FieldPlan(const Expr& expr) { add(expr); }

  void add(const Expr& expr);
  // The fields that `expr` reads through a base other than doc: for t.f.g,
  // the field f of whatever document t names (a joined row's sides).
  void add_qualified(const Expr& expr);
  bool empty() const { return names_.empty(); }
  const std::vector<std::string>& names() const { return names_; }
  // The position of `name` (exact match), or none.
  std::optional<std::size_t> find(std::string_view name) const;

 private:
  enum class Base { Document, Qualified };
  void add_fields(const Expr& expr, Base base);
  std::vector<std::string> names_;
};

// The value of a document read by the JSON grammar alone (see
// util/json_scan.h), for a document the JSON reader refuses only for bounds
// of its own: the value at `path` (member after member; an empty path is
// the whole document), as json_path_value gives it for a parsed document.
// Null when a step meets anything but an object or a missing key. A number
// beyond a double's range reads as the infinity of its sign, a lone
// surrogate in a text as U+FFFD.
// REQUIRES: util::is_json_text(doc).
SqlValue grammar_path_value(std::string_view doc, std::span<const std::string> path);

// The fields of one document that a plan names.
class DocFields {
 public:
  // Scans `doc` (borrowed; it must outlive this object) for `plan`'s fields.
  DocFields(const FieldPlan& plan, std::string_view doc);

  // False when the scan could not vouch for the document; nothing else may
  // be asked then.
  bool answered() const { return state_ != State::Declined; }

  // Sets `out` to the value of top-level field number `index` of the plan,
  // followed along `path` (object members only; a step into anything else
  // or onto a missing key is null). False: ask the full reader.
  bool lookup(std::size_t index, std::span<const std::string> path, SqlValue& out) const;

 private:
  enum class State { Declined, Object, NotObject };
  State state_ = State::Declined;
  // The last occurrence of each plan field; valid where `found_` has its bit.
  std::array<std::string_view, FieldPlan::kMaxFields> values_;
  std::uint32_t found_ = 0;
  static_assert(FieldPlan::kMaxFields <= 32, "one bit of found_ per field");
};

}  // namespace nimbrook::sql
