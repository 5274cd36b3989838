#include "sql/parser/ast.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrook::sql {

namespace {

template <class Enum, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("?");
}

// Teardown. The slots of a node are the nodes of its own type that it holds
// directly (an Expr's sub-expressions; a Statement's nested statements),
// in a fixed order; the first one present is its first child. `take_apart`
// empties a tree in place, in a loop, without allocating:
//  - while the root has a child with children of its own in a slot other
//    than its first, it rotates: that child becomes the root, the old root
//    takes the child's first child in the slot the child left, and the
//    child takes the old root as its first child;
//  - otherwise every other child of the root is childless, and the root is
//    replaced by its first child: freeing the old root then recurses no
//    deeper than one childless node.
// A rotation puts one more node on the line of first children down from the
// root, which a node leaves only when it is freed, so a tree of n nodes
// takes at most n rotations. A list is searched for a child with children
// from its back, and childless entries are dropped as the search passes
// them, so that no entry is looked at twice.
//
// Every move below is of a node's alternative, which moves strings, lists
// and Boxes without allocating; a node moved from is childless. The
// children of a moved node stay where they are (in their Box or list
// buffer), so a pointer to one stays valid when its parent moves.
namespace ast_teardown {

Expr* first_child(Expr& e);
Statement* first_child(Statement& s);

template <class T>
bool has_children(T& node) {
  return first_child(node) != nullptr;
}

// The slots of one list entry, in order; a moved-from Box gives null.
std::array<Expr*, 1> entry_slots(Expr& e) { return {&e}; }
std::array<Expr*, 1> entry_slots(OrderItem& item) { return {&item.expr}; }
std::array<Expr*, 2> entry_slots(WhenClause& clause) { return {&clause.condition, &clause.result}; }
std::array<Statement*, 1> entry_slots(CteClause& cte) { return {cte.query.get()}; }

Expr* node_of(std::optional<Box<Expr>>& slot) { return slot ? slot->get() : nullptr; }

Statement* subquery_of(TableRef& from) {
  auto* sub = from.get_if<TableRef::Subquery>();
  return sub != nullptr ? sub->query.get() : nullptr;
}

template <class T>
T* first_of(std::initializer_list<T*> slots) {
  for (T* node : slots) {
    if (node != nullptr) return node;
  }
  return nullptr;
}

// The first slot present in the entries of `list`.
template <class Entry>
auto first_in(std::vector<Entry>& list) {
  using Node = std::remove_pointer_t<typename decltype(entry_slots(list.front()))::value_type>;
  for (Entry& entry : list) {
    for (Node* node : entry_slots(entry)) {
      if (node != nullptr) return node;
    }
  }
  return static_cast<Node*>(nullptr);
}

// The first of `slots` that is present, is not `first` and has children.
template <class T>
T* deep_among(const T* first, std::initializer_list<T*> slots) {
  for (T* node : slots) {
    if (node != nullptr && node != first && has_children(*node)) return node;
  }
  return nullptr;
}

// The last slot of `list`, other than `first`, that has children; the
// entries after it are dropped, all childless. Stops at the entry holding
// `first`, which is kept.
template <class Entry, class T>
T* trim_to_deep(std::vector<Entry>& list, const T* first) {
  while (!list.empty()) {
    const auto slots = entry_slots(list.back());
    bool holds_first = false;
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
      if (*it == first) {
        holds_first = true;
      } else if (*it != nullptr && has_children(**it)) {
        return *it;
      }
    }
    if (holds_first) return nullptr;
    list.pop_back();  // frees childless nodes only
  }
  return nullptr;
}

Expr* first_child(Expr& e) {
  return std::visit(
      Overloaded{
          [](Expr::BinOp& n) { return first_of({n.left.get(), n.right.get()}); },
          [](Expr::Not& n) { return n.expr.get(); },
          [](Expr::Function& n) { return first_in(n.args); },
          [](Expr::IsNull& n) { return n.expr.get(); },
          [](Expr::Between& n) { return first_of({n.expr.get(), n.low.get(), n.high.get()}); },
          [](Expr::InList& n) { return first_of({n.expr.get(), first_in(n.list)}); },
          [](Expr::WindowFunction& n) {
            return first_of({first_in(n.args), first_in(n.partition_by), first_in(n.order_by)});
          },
          [](Expr::Case& n) {
            return first_of({node_of(n.operand), first_in(n.when_clauses), node_of(n.else_clause)});
          },
          [](Expr::Cast& n) { return n.expr.get(); },
          [](auto&) -> Expr* { return nullptr; },
      },
      e.node);
}

// A child of `e` other than its first child `first` that has children of
// its own, or null when there is none.
Expr* other_deep_child(Expr& e, const Expr* first) {
  return std::visit(
      Overloaded{
          [&](Expr::BinOp& n) { return deep_among(first, {n.right.get(), n.left.get()}); },
          [&](Expr::Function& n) { return trim_to_deep(n.args, first); },
          [&](Expr::Between& n) {
            return deep_among(first, {n.high.get(), n.low.get(), n.expr.get()});
          },
          [&](Expr::InList& n) { return trim_to_deep(n.list, first); },
          [&](Expr::WindowFunction& n) {
            if (Expr* deep = trim_to_deep(n.order_by, first)) return deep;
            if (Expr* deep = trim_to_deep(n.partition_by, first)) return deep;
            return trim_to_deep(n.args, first);
          },
          [&](Expr::Case& n) {
            if (Expr* deep = deep_among(first, {node_of(n.else_clause)})) return deep;
            if (Expr* deep = trim_to_deep(n.when_clauses, first)) return deep;
            return deep_among(first, {node_of(n.operand)});
          },
          [](auto&) -> Expr* { return nullptr; },  // no slot but the first
      },
      e.node);
}

Statement* first_child(Statement& s) {
  return std::visit(
      Overloaded{
          [](Statement::Select& n) { return first_of({first_in(n.ctes), subquery_of(n.from)}); },
          [](Statement::SetOp& n) { return first_of({n.left.get(), n.right.get()}); },
          [](Statement::CreateTableAs& n) { return n.query.get(); },
          [](Statement::Explain& n) { return n.statement.get(); },
          [](Statement::ExplainAnalyze& n) { return n.statement.get(); },
          [](auto&) -> Statement* { return nullptr; },
      },
      s.node);
}

Statement* other_deep_child(Statement& s, const Statement* first) {
  return std::visit(
      Overloaded{
          [&](Statement::Select& n) {
            if (Statement* deep = deep_among(first, {subquery_of(n.from)})) return deep;
            return trim_to_deep(n.ctes, first);
          },
          [&](Statement::SetOp& n) { return deep_among(first, {n.right.get(), n.left.get()}); },
          [](auto&) -> Statement* { return nullptr; },  // no slot but the first
      },
      s.node);
}

// Leaves `root` childless, having freed every node below it.
template <class T>
void take_apart(T& root) {
  for (T* first = first_child(root); first != nullptr; first = first_child(root)) {
    if (T* deep = other_deep_child(root, first)) {
      T* below = first_child(*deep);  // present: `deep` has children
      T lifted(std::move(*deep));
      *deep = std::move(*below);
      *below = std::move(root);
      root = std::move(lifted);
    } else {
      // Through a local: assigning `*first` to `root` directly would free
      // `*first` while it is read.
      T next(std::move(*first));
      root = std::move(next);
    }
  }
}

}  // namespace ast_teardown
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

Expr::~Expr() { ast_teardown::take_apart(*this); }

Statement::~Statement() { ast_teardown::take_apart(*this); }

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
