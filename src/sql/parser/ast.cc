#include "sql/parser/ast.h"

#include <array>

namespace nimbrook::sql {

namespace {

template <class Enum, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("?");
}

void take(Box<Expr>& child, std::vector<Expr>& out) {
  if (child) out.push_back(std::move(*child));
}

void take(std::optional<Box<Expr>>& child, std::vector<Expr>& out) {
  if (child) take(*child, out);
  child.reset();
}

void take(std::vector<Expr>& list, std::vector<Expr>& out) {
  for (Expr& e : list) out.push_back(std::move(e));
  list.clear();
}

// Moves every direct sub-expression of `e` into `out`, leaving `e` without
// children, so that destroying `e` afterwards cannot recurse.
void detach_children(Expr& e, std::vector<Expr>& out) {
  std::visit(Overloaded{
                 [&](Expr::BinOp& n) {
                   take(n.left, out);
                   take(n.right, out);
                 },
                 [&](Expr::Not& n) { take(n.expr, out); },
                 [&](Expr::Function& n) { take(n.args, out); },
                 [&](Expr::IsNull& n) { take(n.expr, out); },
                 [&](Expr::Between& n) {
                   take(n.expr, out);
                   take(n.low, out);
                   take(n.high, out);
                 },
                 [&](Expr::InList& n) {
                   take(n.expr, out);
                   take(n.list, out);
                 },
                 [&](Expr::WindowFunction& n) {
                   take(n.args, out);
                   take(n.partition_by, out);
                   for (OrderItem& item : n.order_by) out.push_back(std::move(item.expr));
                   n.order_by.clear();
                 },
                 [&](Expr::Case& n) {
                   take(n.operand, out);
                   for (WhenClause& w : n.when_clauses) {
                     out.push_back(std::move(w.condition));
                     out.push_back(std::move(w.result));
                   }
                   n.when_clauses.clear();
                   take(n.else_clause, out);
                 },
                 [&](Expr::Cast& n) { take(n.expr, out); },
                 [](auto&) {},
             },
             e.node);
}

void take(Box<Statement>& child, std::vector<Statement>& out) {
  if (child) out.push_back(std::move(*child));
}

// Moves every directly nested statement of `s` into `out` (expressions stay:
// they take care of their own depth).
void detach_children(Statement& s, std::vector<Statement>& out) {
  std::visit(Overloaded{
                 [&](Statement::Select& n) {
                   for (CteClause& cte : n.ctes) take(cte.query, out);
                   if (auto* sub = n.from.get_if<TableRef::Subquery>()) take(sub->query, out);
                 },
                 [&](Statement::SetOp& n) {
                   take(n.left, out);
                   take(n.right, out);
                 },
                 [&](Statement::CreateTableAs& n) { take(n.query, out); },
                 [&](Statement::Explain& n) { take(n.statement, out); },
                 [&](Statement::ExplainAnalyze& n) { take(n.statement, out); },
                 [](auto&) {},
             },
             s.node);
}

}  // namespace

LeftSpine::LeftSpine(const Expr& top) {
  const Expr* at = &top;
  while (const auto* op = at->get_if<Expr::BinOp>()) {
    if (size_ < kInline) {
      near_top_[size_] = op;
    } else {
      deeper_.push_back(op);
    }
    ++size_;
    at = op->left.get();
  }
  first_ = at;
}

Expr::Expr(const Expr& other) : SumNode(Null{}) {
  const LeftSpine spine(other);
  if (spine.size() == 0) {
    node = other.node;  // not a BinOp: its children nest as deep as parsed
    return;
  }
  // Rebuild the spine from its first operand up; the first operand and the
  // right operands are no BinOp spines of this one, so copying them recurses
  // no deeper than the tree nests.
  Expr built(spine.first_operand());
  for (std::size_t i = 0; i < spine.size(); ++i) {
    const Expr::BinOp& link = spine.link(i);
    built = Expr(Expr::BinOp{std::move(built), link.op, *link.right});
  }
  node = std::move(built.node);
}

Expr& Expr::operator=(const Expr& other) {
  if (this != &other) *this = Expr(other);
  return *this;
}

bool operator==(const Expr& a, const Expr& b) {
  const LeftSpine left(a);
  const LeftSpine right(b);
  if (left.size() != right.size()) return false;
  if (left.size() == 0) return a.node == b.node;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left.link(i).op != right.link(i).op || !(*left.link(i).right == *right.link(i).right)) {
      return false;
    }
  }
  return left.first_operand() == right.first_operand();
}

// Short of memory for the list of detached children, the destructors below
// leave what is still attached to the plain recursive destruction: a
// destructor must not throw.

Expr::~Expr() {
  try {
    std::vector<Expr> pending;
    detach_children(*this, pending);
    while (!pending.empty()) {
      Expr e = std::move(pending.back());
      pending.pop_back();
      detach_children(e, pending);
    }  // each `e` dies childless
  } catch (const std::bad_alloc&) {
  }
}

Statement::~Statement() {
  try {
    std::vector<Statement> pending;
    detach_children(*this, pending);
    while (!pending.empty()) {
      Statement s = std::move(pending.back());
      pending.pop_back();
      detach_children(s, pending);
    }
  } catch (const std::bad_alloc&) {
  }
}

std::string_view name_of(BinOperator op) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "Eq", "NotEq", "Lt", "Gt", "LtEq", "GtEq", "And", "Or",
      "Like", "ILike", "Add", "Sub", "Mul", "Div", "Mod"};
  return lookup(kNames, op);
}

std::string_view name_of(SqlType type) {
  static constexpr std::array<std::string_view, 6> kNames = {"Integer", "Real",  "Text",
                                                             "Boolean", "Blob", "Json"};
  return lookup(kNames, type);
}

std::string_view name_of(JoinType type) {
  static constexpr std::array<std::string_view, 4> kNames = {"Inner", "Left", "Right", "Cross"};
  return lookup(kNames, type);
}

std::string_view name_of(SetOpType op) {
  static constexpr std::array<std::string_view, 4> kNames = {"Union", "UnionAll", "Intersect",
                                                             "Except"};
  return lookup(kNames, op);
}

std::string_view name_of(CopyFormat format) {
  static constexpr std::array<std::string_view, 4> kNames = {"Csv", "Json", "Ndjson", "Parquet"};
  return lookup(kNames, format);
}

std::string_view name_of(OrderDirection direction) {
  static constexpr std::array<std::string_view, 2> kNames = {"Asc", "Desc"};
  return lookup(kNames, direction);
}

std::optional<SqlType> sql_type_from_str_name(std::string_view word) {
  std::string upper(word);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Entry {
    std::string_view word;
    SqlType type;
  };
  static constexpr Entry kWords[] = {
      {"INT", SqlType::Integer},  {"INTEGER", SqlType::Integer}, {"BIGINT", SqlType::Integer},
      {"REAL", SqlType::Real},    {"FLOAT", SqlType::Real},      {"DOUBLE", SqlType::Real},
      {"TEXT", SqlType::Text},    {"STRING", SqlType::Text},     {"VARCHAR", SqlType::Text},
      {"BOOL", SqlType::Boolean}, {"BOOLEAN", SqlType::Boolean}, {"BLOB", SqlType::Blob},
      {"BYTES", SqlType::Blob},   {"JSON", SqlType::Json},
  };
  for (const Entry& e : kWords) {
    if (e.word == upper) return e.type;
  }
  return std::nullopt;
}

}  // namespace nimbrook::sql
