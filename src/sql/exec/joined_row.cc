/*
 * Provides the per-pair evaluation for joins. `JoinedRowScope` gives an `EvalContext` the joined
 * pk and, only when asked, a combined document with left_doc and right_doc keys, and it answers
 * table-qualified field accesses through `resolve`. Side documents are parsed lazily and can be
 * cached in slots the caller owns and shares across pairs. `expr_reads_document` decides whether
 * the combined document must be built at all.
 */
#include "sql/exec/joined_row.h"

#include <utility>

#include "sql/eval/sql_json.h"
#include "sql/exec/select_projection.h"
#include "sql/parser/ascii_case.h"
#include "util/json_scan.h"

namespace nimbrook::sql {

namespace {

// A side that is absent in an outer join shows as JSON null in the combined document.
constexpr std::string_view kMissingSide = "null";

std::string_view doc_of(const RowView* row) { return row != nullptr ? row->doc : kMissingSide; }

}  // namespace

std::string build_joined_doc(std::string_view left_doc, std::string_view right_doc) {
  // Left then right under fixed keys; `append_row_json` writes each side's text.
  std::string out = "{\"left_doc\":";
  append_row_json(out, left_doc);
  out += ",\"right_doc\":";
  append_row_json(out, right_doc);
  out.push_back('}');
  return out;
}

// Qualified accesses such as `orders.x` return false because they are answered through `resolve`,
// not the combined document; any bare column other than pk counts as a read.
bool expr_reads_document(const Expr& expr) {
  const auto reads = [](const Expr& e) { return expr_reads_document(e); };
  return std::visit(
      Overloaded{
          [](const Expr::Column& c) { return !equals_ignore_ascii_case(c.name, "pk"); },
          [](const Expr::FieldAccess& f) { return equals_ignore_ascii_case(f.column, "doc"); },
          [](const Expr::StringLit&) { return false; },
          [](const Expr::NumberLit&) { return false; },
          [](const Expr::BoolLit&) { return false; },
          [](const Expr::Null&) { return false; },
          [](const Expr::Star&) { return false; },
          [](const Expr::WindowFunction&) { return false; },  // evaluates to NULL
          [&](const Expr::BinOp&) {
            // A run of operators in a loop: its first operand and each
            // link's right operand.
            const LeftSpine spine(expr);
            if (reads(spine.first_operand())) return true;
            for (std::size_t i = 0; i < spine.size(); ++i) {
              if (reads(*spine.link(i).right)) return true;
            }
            return false;
          },
          [&](const Expr::Not& n) { return reads(*n.expr); },
          [&](const Expr::Cast& c) { return reads(*c.expr); },
          [&](const Expr::IsNull& n) { return reads(*n.expr); },
          [&](const Expr::Between& b) { return reads(*b.expr) || reads(*b.low) || reads(*b.high); },
          [&](const Expr::Function& f) {
            for (const Expr& arg : f.args) {
              if (reads(arg)) return true;
            }
            return false;
          },
          [&](const Expr::InList& in) {
            if (reads(*in.expr)) return true;
            for (const Expr& item : in.list) {
              if (reads(item)) return true;
            }
            return false;
          },
          [&](const Expr::Case& c) {
            // A CASE reads the document if its operand, any WHEN condition or result, or its ELSE
            // does.
            if (c.operand && reads(**c.operand)) return true;
            for (const WhenClause& when : c.when_clauses) {
              if (reads(when.condition) || reads(when.result)) return true;
            }
            return c.else_clause && reads(**c.else_clause);
          },
      },
      expr.node);
}

JoinedRowScope::JoinedRowScope(const JoinNames& names, std::string_view pk, const RowView* left,
                               const RowView* right, bool with_document,
                               std::optional<util::Json>* left_parsed,
                               std::optional<util::Json>* right_parsed)
    : names_(names),
      left_{left, std::nullopt, left_parsed, std::nullopt},
      right_{right, std::nullopt, right_parsed, std::nullopt},
      joined_doc_(with_document ? build_joined_doc(doc_of(left), doc_of(right)) : std::string()),
      ctx_(pk, joined_doc_, this) {
  // Without a caller slot, a side caches into its own optional, so its parse lasts only for this
  // scope.
  if (left_.parsed == nullptr) left_.parsed = &left_.own_parsed;
  if (right_.parsed == nullptr) right_.parsed = &right_.own_parsed;
}

SqlValue JoinedRowScope::side_value(Side& side, const std::vector<std::string>& path) {
  std::optional<util::Json>& parsed = *side.parsed;
  // Through the field plan while the side is not parsed anyway; a document
  // the pass cannot vouch for is parsed after all.
  if (!parsed && side.parsed == &side.own_parsed && !path.empty()) {
    if (const std::optional<std::size_t> index = names_.side_fields.find(path.front())) {
      // The side's field scan is built on first use and reused for later fields of the same pair.
      if (!side.fields) side.fields.emplace(names_.side_fields, side.row->doc);
      SqlValue value;
      const std::span<const std::string> rest(path.begin() + 1, path.end());
      // When the lookup fails, control falls through to a full parse.
      if (side.fields->lookup(*index, rest, value)) return value;
    }
  }
  if (!parsed) {
    Result<util::Json> document = util::parse_json(side.row->doc, util::DuplicateKeys::KeepLast);
    // A failed parse is stored as JSON null so that it is not attempted again for this side.
    parsed.emplace(document ? std::move(*document) : util::Json(nullptr));
  }
  // A document the reader refuses only for bounds of its own (util/json_scan.h)
  // is read from its text, as EvalContext reads it.
  if (parsed->is_null() && util::is_json_text(side.row->doc)) {
    return grammar_path_value(side.row->doc, path);
  }
  return json_path_value(*parsed, path);
}

std::optional<SqlValue> JoinedRowScope::resolve(const Expr::FieldAccess& access) {
  Side* side = nullptr;
  // The left name is tested first, so it wins when both tables share a name; only the right side
  // is matched by alias.
  if (equals_ignore_ascii_case(access.column, names_.left)) {
    side = &left_;
  } else if (equals_ignore_ascii_case(access.column, names_.right) ||
             (names_.right_alias && equals_ignore_ascii_case(access.column, *names_.right_alias))) {
    side = &right_;
  } else {
    // Other bases get no value here and are left to the caller.
    return std::nullopt;
  }
  // A missing side makes every field NULL, its pk included.
  if (side->row == nullptr) return SqlValue::null();
  // The pk comes straight from the row, without any parse.
  if (access.path.size() == 1 && equals_ignore_ascii_case(access.path[0], "pk")) {
    return SqlValue::text(std::string(side->row->pk));
  }
  return side_value(*side, access.path);
}

}  // namespace nimbrook::sql
