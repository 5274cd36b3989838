#include "sql/exec/joined_row.h"

#include <utility>

#include "sql/eval/sql_json.h"
#include "sql/exec/select_projection.h"
#include "sql/parser/ascii_case.h"
#include "util/json_writer.h"

namespace nimbrook::sql {

namespace {

constexpr std::string_view kMissingSide = "null";

std::string_view doc_of(const VisibleRow* row) { return row != nullptr ? row->doc : kMissingSide; }

}  // namespace

std::string build_joined_doc(std::string_view left_doc, std::string_view right_doc) {
  util::JsonWriter w;
  w.begin_object();
  w.key("left_doc").value(decode_row_json(left_doc), util::KeyOrder::Sorted);
  w.key("right_doc").value(decode_row_json(right_doc), util::KeyOrder::Sorted);
  w.end_object();
  return w.take();
}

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
            if (c.operand && reads(**c.operand)) return true;
            for (const WhenClause& when : c.when_clauses) {
              if (reads(when.condition) || reads(when.result)) return true;
            }
            return c.else_clause && reads(**c.else_clause);
          },
      },
      expr.node);
}

JoinedRowScope::JoinedRowScope(const JoinNames& names, std::string_view pk, const VisibleRow* left,
                               const VisibleRow* right, bool with_document,
                               std::optional<util::Json>* left_parsed,
                               std::optional<util::Json>* right_parsed)
    : names_(names),
      left_(left),
      right_(right),
      left_parsed_(left_parsed != nullptr ? *left_parsed : own_left_parsed_),
      right_parsed_(right_parsed != nullptr ? *right_parsed : own_right_parsed_),
      joined_doc_(with_document ? build_joined_doc(doc_of(left), doc_of(right)) : std::string()),
      ctx_(pk, joined_doc_, this) {}

const util::Json& JoinedRowScope::parsed_side(const VisibleRow& row,
                                              std::optional<util::Json>& slot) {
  if (!slot) {
    Result<util::Json> parsed = util::parse_json(row.doc, util::DuplicateKeys::KeepLast);
    slot.emplace(parsed ? std::move(*parsed) : util::Json(nullptr));
  }
  return *slot;
}

std::optional<SqlValue> JoinedRowScope::resolve(const Expr::FieldAccess& access) {
  const VisibleRow* row = nullptr;
  std::optional<util::Json>* slot = nullptr;
  if (equals_ignore_ascii_case(access.column, names_.left)) {
    row = left_;
    slot = &left_parsed_;
  } else if (equals_ignore_ascii_case(access.column, names_.right) ||
             (names_.right_alias && equals_ignore_ascii_case(access.column, *names_.right_alias))) {
    row = right_;
    slot = &right_parsed_;
  } else {
    return std::nullopt;
  }
  if (row == nullptr) return SqlValue::null();
  if (access.path.size() == 1 && equals_ignore_ascii_case(access.path[0], "pk")) {
    return SqlValue::text(row->pk);
  }
  return json_path_value(parsed_side(*row, *slot), access.path);
}

}  // namespace nimbrook::sql
