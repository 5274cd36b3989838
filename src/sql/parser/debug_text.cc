/*
 * Renders parsed SQL syntax trees as one line of debug text. Each public debug_text call goes
 * through render, which starts an empty string and calls the put overload for the node's type.
 * Node writers use std::visit over the variant and emit either a Record, for named fields, or a
 * tuple, for unnamed fields. Both call put again for each child, so the output follows the order
 * in which fields are added. Leaf overloads handle texts, floats, booleans, unsigned integers and
 * enums, and templates for Box, optional and vector wrap them. BinOp chains are written through
 * LeftSpine in a loop rather than by recursing into each left child.
 */
#include "sql/parser/debug_text.h"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/number_text.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace nimbrook::sql {

// The one list of characters that quoted debug text writes as \u{hex}.
bool debug_escape_code_point(char32_t c) {
  using util::GeneralCategory;
  // Control, format, surrogate, private-use, unassigned, line-separator and paragraph-separator
  // code points are always escaped, whatever the code point.
  switch (util::general_category(c)) {
    case GeneralCategory::Cc:
    case GeneralCategory::Cf:
    case GeneralCategory::Cs:
    case GeneralCategory::Co:
    case GeneralCategory::Cn:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
      return true;
    case GeneralCategory::Zs:
      return c != U' ';
    default:
      // Anything else is escaped only when ICU reports Grapheme_Extend, since such a mark would
      // otherwise visually merge with the character or quote before it; a nonzero result means the
      // property holds.
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

// Writes one decoded step per iteration, so pos always lands on a step boundary. The loop relies
// on step.len being at least 1, otherwise pos would not advance.
void append_debug_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const util::Utf8Step step = util::decode_utf8_step(text, pos);
    const char32_t c = step.cp;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (debug_escape_code_point(c)) {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            const unsigned digit = (static_cast<std::uint32_t>(c) >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
              out.push_back(kHex[digit]);
              started = true;
            }
          }
          out.push_back('}');
        } else if (step.valid) {
          out.append(text, pos, step.len);
        } else {
          // An ill-formed step still advances by step.len below, so bad bytes are replaced rather
          // than copied.
          util::append_utf8(out, c);  // U+FFFD for an ill-formed subpart
        }
    }
    pos += step.len;
  }
  out.push_back('"');
}

// NaN is tested first because it compares false with everything, so the sign test below would send
// it to "inf". The finite writer is reached only after both non-finite cases have returned.
void append_debug_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // With d1 != 0, |v| >= 1e-4 exactly when the exponent is >= -4, and
  // |v| < 1e16 exactly when it is < 16; zero has exponent 0.
  util::append_finite_float(out, value, -4);
}

namespace {

// ---- value writers: one `put` per kind of value ----------------------------

void put(std::string& out, const Expr& e);
// Declared ahead because the node writers call one another. A Statement holds Exprs and TableRefs,
// and a TableRef subquery holds a query again, so each must be callable before its definition.
void put(std::string& out, const Statement& s);
void put(std::string& out, const TableRef& t);
void put(std::string& out, const SelectItem& item);
void put(std::string& out, const JoinSpec& j);
void put(std::string& out, const ColumnDef& c);
void put(std::string& out, const CteClause& c);
void put(std::string& out, const TemporalClause& t);
void put(std::string& out, const OrderItem& item);
void put(std::string& out, const WhenClause& w);
void put(std::string& out, const Assignment& a);

void put(std::string& out, const std::string& text) { append_debug_quoted(out, text); }
void put(std::string& out, double v) { append_debug_float(out, v); }
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
// Unsigned integers are written in decimal through the shared number formatter.
void put(std::string& out, std::uint64_t v) { util::append_u64(out, v); }
// Enums print the text name_of returns for them, with no quotes, unlike text fields.
void put(std::string& out, BinOperator v) { out += name_of(v); }
void put(std::string& out, SqlType v) { out += name_of(v); }
void put(std::string& out, JoinType v) { out += name_of(v); }
void put(std::string& out, SetOpType v) { out += name_of(v); }
void put(std::string& out, CopyFormat v) { out += name_of(v); }
void put(std::string& out, OrderDirection v) { out += name_of(v); }

// The container templates are declared before any of them is defined, so nested types such as an
// optional of a vector of Box resolve in any nesting order.
template <class T>
void put(std::string& out, const Box<T>& child);
template <class T>
void put(std::string& out, const std::optional<T>& value);
template <class T>
void put(std::string& out, const std::vector<T>& list);

template <class T>
void put(std::string& out, const Box<T>& child) {
  // A boxed child is written in place with no wrapper text, so boxing never shows in the output.
  put(out, *child);
}

template <class T>
void put(std::string& out, const std::optional<T>& value) {
  // An empty optional is the bare word None, and a present one is Some(...) around its value.
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *value);
  out.push_back(')');
}

template <class T>
void put(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The ", " separator goes only between items, so an empty list is written as [] and a single
    // item has no comma.
    if (i > 0) out += ", ";
    put(out, list[i]);
  }
  out.push_back(']');
}

// Writes two values as (a, b). It is used for the three kinds of plain pairs below, which have no
// type name in the output.
template <class A, class B>
void put_pair(std::string& out, const A& first, const B& second) {
  out.push_back('(');
  put(out, first);
  out += ", ";
  put(out, second);
  out.push_back(')');
}

// An order item, for example, comes out as (Column("x"), followed by the name_of text for its
// direction and a closing parenthesis.
void put(std::string& out, const OrderItem& item) { put_pair(out, item.expr, item.direction); }
void put(std::string& out, const WhenClause& w) { put_pair(out, w.condition, w.result); }
void put(std::string& out, const Assignment& a) { put_pair(out, a.column, a.value); }

// `Name { a: va, b: vb }`: construct, add fields, then end().
class Record {
 public:
  // The name is written at construction, fields are added in call order, and end() closes the
  // brace. A chain such as Record(out, "Describe").field("table", n.table).end() gives Describe {
  // table: "t" }. If end() is left out, the closing " }" is never written.
  Record(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " {";
  }
  template <class T>
  Record& field(std::string_view name, const T& value) {
    // Only the first field is preceded by a single space and each later one by ", ", which gives
    // `Name { a: 1, b: 2 }`.
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    put(out_, value);
    return *this;
  }
  void end() { out_ += " }"; }

 private:
  // Holds a reference rather than a copy, so a Record must not outlive the string it writes to.
  // Every use here is a temporary that ends within one expression.
  std::string& out_;
  bool first_ = true;
};

// `Name(v1, v2, ...)`.
template <class... Ts>
void tuple(std::string& out, std::string_view name, const Ts&... values) {
  // The comma fold calls one for each value from left to right, so values appear in the order they
  // are passed. For example, tuple(out, "SystemTimeFromTo", from, to) gives SystemTimeFromTo(from,
  // to).
  out += name;
  out.push_back('(');
  bool first = true;
  auto one = [&](const auto& value) {
    if (!first) out += ", ";
    first = false;
    put(out, value);
  };
  (one(values), ...);
  out.push_back(')');
}

void put(std::string& out, const Expr& e) {
  std::visit(
      Overloaded{
          [&](const Expr::Column& n) { tuple(out, "Column", n.name); },
          [&](const Expr::FieldAccess& n) {
            Record(out, "FieldAccess").field("column", n.column).field("path", n.path).end();
          },
          [&](const Expr::StringLit& n) { tuple(out, "StringLit", n.value); },
          [&](const Expr::NumberLit& n) { tuple(out, "NumberLit", n.value); },
          [&](const Expr::BoolLit& n) { tuple(out, "BoolLit", n.value); },
          [&](const Expr::Null&) { out += "Null"; },
          [&](const Expr::BinOp&) {
            // BinOp { left: .., op: .., right: .. } for a whole left spine at
            // once: every opening, the first operand, then each link's rest.
            const LeftSpine spine(e);
            // Writes every opening first, then the first operand, then each link's operator and
            // right side with its closing brace. For a spine of two links this is BinOp { left:
            // BinOp { left: F, op: o0, right: r0 }, op: o1, right: r1 }. That matches the nested
            // form only when link(0) is the link nearest the first operand. Right operands still
            // recurse through put.
            for (std::size_t i = 0; i < spine.size(); ++i) out += "BinOp { left: ";
            put(out, spine.first_operand());
            for (std::size_t i = 0; i < spine.size(); ++i) {
              const Expr::BinOp& link = spine.link(i);
              out += ", op: ";
              put(out, link.op);
              out += ", right: ";
              put(out, link.right);
              out += " }";
            }
          },
          [&](const Expr::Not& n) { tuple(out, "Not", n.expr); },
          [&](const Expr::Function& n) {
            // Function arguments go through the vector template, so a call with no arguments shows
            // args: [].
            Record(out, "Function").field("name", n.name).field("args", n.args).end();
          },
          [&](const Expr::Star&) { out += "Star"; },
          [&](const Expr::IsNull& n) {
            Record(out, "IsNull").field("expr", n.expr).field("negated", n.negated).end();
          },
          [&](const Expr::Between& n) {
            Record(out, "Between")
                .field("expr", n.expr)
                .field("low", n.low)
                .field("high", n.high)
                .field("negated", n.negated)
                .end();
          },
          [&](const Expr::InList& n) {
            Record(out, "InList")
                .field("expr", n.expr)
                .field("list", n.list)
                .field("negated", n.negated)
                .end();
          },
          [&](const Expr::WindowFunction& n) {
            Record(out, "WindowFunction")
                .field("name", n.name)
                .field("args", n.args)
                .field("partition_by", n.partition_by)
                .field("order_by", n.order_by)
                .end();
          },
          [&](const Expr::Case& n) {
            Record(out, "Case")
                .field("operand", n.operand)
                .field("when_clauses", n.when_clauses)
                .field("else_clause", n.else_clause)
                .end();
          },
          [&](const Expr::Cast& n) {
            Record(out, "Cast").field("expr", n.expr).field("target_type", n.target_type).end();
          },
      },
      e.node);
}

// Each temporal variant is a tuple of its bounds, or a bare name when it has none (SystemTimeAll).
// The order of from/to and low/high follows the tuple arguments.
void put(std::string& out, const TemporalClause& t) {
  using TC = TemporalClause;
  std::visit(Overloaded{
                 [&](const TC::SystemTimeAsOf& n) { tuple(out, "SystemTimeAsOf", n.ts); },
                 [&](const TC::SystemTimeFromTo& n) {
                   tuple(out, "SystemTimeFromTo", n.from, n.to);
                 },
                 [&](const TC::SystemTimeBetween& n) {
                   tuple(out, "SystemTimeBetween", n.low, n.high);
                 },
                 [&](const TC::SystemTimeAll&) { out += "SystemTimeAll"; },
                 [&](const TC::ApplicationTimeAsOf& n) {
                   tuple(out, "ApplicationTimeAsOf", n.ts);
                 },
                 [&](const TC::ApplicationTimeFromTo& n) {
                   tuple(out, "ApplicationTimeFromTo", n.from, n.to);
                 },
                 [&](const TC::ApplicationTimeBetween& n) {
                   tuple(out, "ApplicationTimeBetween", n.low, n.high);
                 },
             },
             t.node);
}

void put(std::string& out, const TableRef& t) {
  std::visit(Overloaded{
                 [&](const TableRef::Named& n) { tuple(out, "Named", n.name); },
                 [&](const TableRef::Subquery& n) {
                   // A subquery's query is written in place through the Box and Statement
                   // overloads, so a nested SELECT appears whole inside the table reference.
                   Record(out, "Subquery").field("query", n.query).field("alias", n.alias).end();
                 },
                 [&](const TableRef::TableFunction& n) {
                   Record(out, "TableFunction")
                       .field("name", n.name)
                       .field("args", n.args)
                       .field("alias", n.alias)
                       .end();
                 },
             },
             t.node);
}

void put(std::string& out, const SelectItem& item) {
  std::visit(Overloaded{
                 [&](const SelectItem::AllColumns&) { out += "AllColumns"; },
                 [&](const SelectItem::ExprItem& n) {
                   // The ExprItem variant is written under the name Expr, so the output name
                   // differs from the C++ variant name.
                   Record(out, "Expr").field("expr", n.expr).field("alias", n.alias).end();
                 },
             },
             item.node);
}

void put(std::string& out, const JoinSpec& j) {
  // The join type prints through name_of and the ON clause through the optional template, so a
  // join without one shows on_clause: None.
  Record(out, "JoinSpec")
      .field("join_type", j.join_type)
      .field("right_table", j.right_table)
      .field("right_alias", j.right_alias)
      .field("on_clause", j.on_clause)
      .end();
}

void put(std::string& out, const ColumnDef& c) {
  Record(out, "ColumnDef")
      .field("name", c.name)
      .field("type_name", c.type_name)
      .field("primary_key", c.primary_key)
      .field("not_null", c.not_null)
      .end();
}

void put(std::string& out, const CteClause& c) {
  Record(out, "CteClause").field("name", c.name).field("query", c.query).end();
}

// Each statement variant picks its own output name and field order here. Changing either changes
// text that EXPLAIN output and plan Filter lines show.
void put(std::string& out, const Statement& s) {
  using S = Statement;
  std::visit(
      Overloaded{
          [&](const S::Begin&) { out += "Begin"; },
          [&](const S::Commit&) { out += "Commit"; },
          [&](const S::Rollback&) { out += "Rollback"; },
          [&](const S::CreateTable& n) {
            Record(out, "CreateTable").field("table", n.table).field("columns", n.columns).end();
          },
          [&](const S::CreateView& n) {
            Record(out, "CreateView")
                .field("view", n.view)
                .field("source", n.source)
                .field("pk", n.pk)
                .field("as_of", n.as_of)
                .field("valid_at", n.valid_at)
                .end();
          },
          [&](const S::CreateIndex& n) {
            Record(out, "CreateIndex")
                .field("index", n.index)
                .field("table", n.table)
                .field("column", n.column)
                .end();
          },
          [&](const S::CreateFulltextIndex& n) {
            Record(out, "CreateFulltextIndex")
                .field("index", n.index)
                .field("table", n.table)
                .field("columns", n.columns)
                .end();
          },
          [&](const S::DropFulltextIndex& n) {
            Record(out, "DropFulltextIndex").field("index", n.index).field("table", n.table).end();
          },
          [&](const S::CreateTimeseriesTable& n) {
            Record(out, "CreateTimeseriesTable")
                .field("table", n.table)
                .field("columns", n.columns)
                .field("bucket_interval", n.bucket_interval)
                .end();
          },
          [&](const S::AlterTableAddColumn& n) {
            Record(out, "AlterTableAddColumn")
                .field("table", n.table)
                .field("column", n.column)
                .field("column_type", n.column_type)
                .end();
          },
          [&](const S::Insert& n) {
            Record(out, "Insert").field("table", n.table).field("pk", n.pk).field("doc", n.doc).end();
          },
          [&](const S::InsertTyped& n) {
            Record(out, "InsertTyped")
                .field("table", n.table)
                .field("columns", n.columns)
                .field("values", n.values)
                .end();
          },
          [&](const S::Update& n) {
            Record(out, "Update")
                .field("table", n.table)
                .field("set_doc", n.set_doc)
                .field("set_assignments", n.set_assignments)
                .field("filter", n.filter)
                .field("as_of", n.as_of)
                .field("valid_at", n.valid_at)
                .end();
          },
          [&](const S::Delete& n) {
            Record(out, "Delete")
                .field("table", n.table)
                .field("filter", n.filter)
                .field("as_of", n.as_of)
                .field("valid_at", n.valid_at)
                .end();
          },
          [&](const S::Select& n) {
            // Select fields are written in this fixed order, starting with ctes, from and items.
            // This matches the sample line in the header.
            Record(out, "Select")
                .field("ctes", n.ctes)
                .field("from", n.from)
                .field("items", n.items)
                .field("join", n.join)
                .field("filter", n.filter)
                .field("as_of", n.as_of)
                .field("valid_at", n.valid_at)
                .field("temporal", n.temporal)
                .field("group_by", n.group_by)
                .field("having", n.having)
                .field("order_by", n.order_by)
                .field("limit", n.limit)
                .end();
          },
          [&](const S::CopyTo& n) {
            Record(out, "CopyTo")
                .field("table", n.table)
                .field("path", n.path)
                .field("format", n.format)
                .end();
          },
          [&](const S::CopyFrom& n) {
            Record(out, "CopyFrom")
                .field("table", n.table)
                .field("path", n.path)
                .field("format", n.format)
                .end();
          },
          [&](const S::ShowTables&) { out += "ShowTables"; },
          [&](const S::Describe& n) { Record(out, "Describe").field("table", n.table).end(); },
          [&](const S::DropTable& n) { Record(out, "DropTable").field("table", n.table).end(); },
          [&](const S::DropView& n) { Record(out, "DropView").field("view", n.view).end(); },
          [&](const S::DropIndex& n) {
            Record(out, "DropIndex").field("index", n.index).field("table", n.table).end();
          },
          [&](const S::SetOp& n) {
            // The two sides of a set operation are written in place as full statements, so nested
            // set operations recurse once per level.
            Record(out, "SetOp").field("op", n.op).field("left", n.left).field("right", n.right).end();
          },
          [&](const S::InsertReturning& n) {
            Record(out, "InsertReturning")
                .field("table", n.table)
                .field("columns", n.columns)
                .field("values", n.values)
                .field("returning", n.returning)
                .end();
          },
          [&](const S::CreateTableAs& n) {
            Record(out, "CreateTableAs").field("table", n.table).field("query", n.query).end();
          },
          [&](const S::Explain& n) { tuple(out, "Explain", n.statement); },
          [&](const S::ExplainAnalyze& n) { tuple(out, "ExplainAnalyze", n.statement); },
          [&](const S::ExplainAi& n) { Record(out, "ExplainAi").field("key", n.key).end(); },
          [&](const S::Analyze& n) { Record(out, "Analyze").field("table", n.table).end(); },
          [&](const S::Ask& n) { Record(out, "Ask").field("question", n.question).end(); },
      },
      s.node);
}

// Every render starts from an empty string, so each debug_text call returns only the text for its
// own argument.
template <class T>
std::string render(const T& value) {
  std::string out;
  put(out, value);
  return out;
}

}  // namespace

// The public entry points differ only in the overload that render resolves for the argument type.
std::string debug_text(const Statement& statement) { return render(statement); }
std::string debug_text(const Expr& expr) { return render(expr); }
std::string debug_text(const TableRef& table) { return render(table); }
std::string debug_text(const SelectItem& item) { return render(item); }
std::string debug_text(const JoinSpec& join) { return render(join); }
std::string debug_text(const ColumnDef& column) { return render(column); }
std::string debug_text(const CteClause& cte) { return render(cte); }
std::string debug_text(const TemporalClause& clause) { return render(clause); }

}  // namespace nimbrook::sql
