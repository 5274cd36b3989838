// Syntax tree of one SQL statement: `Statement`, `Expr` and their companion
// types. The tree is made of plain value records owned from the root down;
// copying any of them duplicates every text, list and child (deep copy), and
// `==` compares every field. Alternatives and fields are declared in the order
// the debug text (debug_text.h) writes them.
//
// Consuming a node: each sum type (a `SumNode`, util/sum_node.h) keeps its
// alternative in the std::variant member `node`; use `is<T>()`,
// `get_if<T>()`, `as<T>()`, or `std::visit(Overloaded{...}, x.node)`.
//
// Depth: the parser bounds how deeply constructs nest (parser.h), but a run
// of one operator, `a OR b OR c ...`, is a left-deep line of BinOps of any
// length. Whatever walks an expression walks such a line in a loop
// (`LeftSpine`) and recurses only into the other children. Copying and
// comparing trees follow that rule. Destroying a tree, an Expr or a
// Statement, never recurses and asks for no memory, so that it completes
// on a small stack however deep the tree and however little memory is left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/sum_node.h"

namespace nimbrook::sql {

// Owning pointer with value semantics: copying a Box copies the pointee.
// A Box is never empty (a default Box holds a default T); only a moved-from
// Box is.
template <class T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }
  explicit operator bool() const { return ptr_ != nullptr; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

using util::Overloaded;
using util::SumNode;

enum class BinOperator : std::uint8_t {
  Eq, NotEq, Lt, Gt, LtEq, GtEq, And, Or, Like, ILike, Add, Sub, Mul, Div, Mod,
};
enum class SqlType : std::uint8_t { Integer, Real, Text, Boolean, Blob, Json };
enum class JoinType : std::uint8_t { Inner, Left, Right, Cross };
enum class SetOpType : std::uint8_t { Union, UnionAll, Intersect, Except };
enum class CopyFormat : std::uint8_t { Csv, Json, Ndjson, Parquet };
enum class OrderDirection : std::uint8_t { Asc, Desc };

// The variant names, as the debug text writes them ("Eq", "Inner", ...).
std::string_view name_of(BinOperator op);
std::string_view name_of(SqlType type);
std::string_view name_of(JoinType type);
std::string_view name_of(SetOpType op);
std::string_view name_of(CopyFormat format);
std::string_view name_of(OrderDirection direction);

// The declared column type of a type word: the word is upper-cased (ASCII)
// and matched exactly against INT, INTEGER, BIGINT, REAL, FLOAT, DOUBLE,
// TEXT, STRING, VARCHAR, BOOL, BOOLEAN, BLOB, BYTES, JSON; nothing otherwise.
std::optional<SqlType> sql_type_from_str_name(std::string_view word);

struct Expr;
struct OrderItem;   // (Expr, OrderDirection)
struct WhenClause;  // (Expr, Expr)

// An expression. Children are exclusively owned; lists hold values.
struct ExprForms {
  struct Column {  // the identifier as written
    std::string name;
    friend bool operator==(const Column&, const Column&) = default;
  };
  struct FieldAccess {  // a.b.c is column "a", path ["b", "c"]
    std::string column;
    std::vector<std::string> path;
    friend bool operator==(const FieldAccess&, const FieldAccess&) = default;
  };
  struct StringLit {
    std::string value;
    friend bool operator==(const StringLit&, const StringLit&) = default;
  };
  struct NumberLit {
    double value = 0.0;
    friend bool operator==(const NumberLit&, const NumberLit&) = default;
  };
  struct BoolLit {
    bool value = false;
    friend bool operator==(const BoolLit&, const BoolLit&) = default;
  };
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct BinOp {
    Box<Expr> left;
    BinOperator op;
    Box<Expr> right;
    friend bool operator==(const BinOp&, const BinOp&) = default;
  };
  struct Not {
    Box<Expr> expr;
    friend bool operator==(const Not&, const Not&) = default;
  };
  struct Function {
    std::string name;  // as written; the full-text form is always "MATCH"
    std::vector<Expr> args;
    friend bool operator==(const Function&, const Function&) = default;
  };
  struct Star {  // the `*` argument, as in COUNT(*)
    friend bool operator==(const Star&, const Star&) = default;
  };
  struct IsNull {
    Box<Expr> expr;
    bool negated = false;
    friend bool operator==(const IsNull&, const IsNull&) = default;
  };
  struct Between {
    Box<Expr> expr;
    Box<Expr> low;
    Box<Expr> high;
    bool negated = false;
    friend bool operator==(const Between&, const Between&) = default;
  };
  struct InList {
    Box<Expr> expr;
    std::vector<Expr> list;
    bool negated = false;
    friend bool operator==(const InList&, const InList&) = default;
  };
  struct WindowFunction {
    std::string name;
    std::vector<Expr> args;
    std::vector<Expr> partition_by;
    std::vector<OrderItem> order_by;
    friend bool operator==(const WindowFunction&, const WindowFunction&) = default;
  };
  struct Case {
    std::optional<Box<Expr>> operand;
    std::vector<WhenClause> when_clauses;  // (condition or compared value, result)
    std::optional<Box<Expr>> else_clause;
    friend bool operator==(const Case&, const Case&) = default;
  };
  struct Cast {
    Box<Expr> expr;
    std::string target_type;  // the type word upper-cased, not validated
    friend bool operator==(const Cast&, const Cast&) = default;
  };

  using Node = std::variant<Column, FieldAccess, StringLit, NumberLit, BoolLit, Null, BinOp, Not,
                            Function, Star, IsNull, Between, InList, WindowFunction, Case, Cast>;
};

struct Expr : SumNode<ExprForms> {
  using SumNode::SumNode;
  Expr() : SumNode(Null{}) {}
  // Deep copy; a left spine is copied in a loop.
  Expr(const Expr& other);
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&&) noexcept = default;
  // Frees the whole tree in a loop, in constant stack depth, without
  // allocating (the tree is rearranged in place as it is taken apart).
  ~Expr();

  // Shorthands for building trees by hand.
  static Expr column(std::string name) { return Column{std::move(name)}; }
  static Expr string_lit(std::string value) { return StringLit{std::move(value)}; }
  static Expr number(double value) { return NumberLit{value}; }
  static Expr boolean(bool value) { return BoolLit{value}; }
  static Expr null() { return Null{}; }
  static Expr binop(Expr left, BinOperator op, Expr right) {
    return BinOp{std::move(left), op, std::move(right)};
  }

  // Every field equal; a left spine is compared in a loop.
  friend bool operator==(const Expr& a, const Expr& b);
};

// The left spine of an expression: the BinOps met by following `left` down
// from it for as long as `left` is a BinOp. The parser builds a run of one
// precedence level, `a OR b OR c` or `1 + 2 - 3`, as such a left-deep line,
// BinOp(BinOp(a, Or, b), Or, c), and a run may be any number of links long.
// Code that walks expressions takes a spine in a loop, from the first operand
// through each link's operator and right operand, and recurses only into
// right operands and the children of other variants.
//
// Borrows the tree, which must outlive the spine and stay unchanged.
class LeftSpine {
 public:
  explicit LeftSpine(const Expr& top);

  // The number of links: 0 when `top` is not a BinOp.
  std::size_t size() const { return size_; }
  // Link `i`, counted from the innermost (0) up to `top` itself (size() - 1).
  const Expr::BinOp& link(std::size_t i) const {
    const std::size_t from_top = size_ - 1 - i;
    return *(from_top < kInline ? near_top_[from_top] : deeper_[from_top - kInline]);
  }
  // The left operand of the innermost link (never a BinOp); `top` itself
  // when there are no links.
  const Expr& first_operand() const { return *first_; }

 private:
  // Short spines, the common case, need no allocation.
  static constexpr std::size_t kInline = 8;
  std::array<const Expr::BinOp*, kInline> near_top_{};
  std::vector<const Expr::BinOp*> deeper_;
  std::size_t size_ = 0;
  const Expr* first_ = nullptr;
};

struct OrderItem {
  Expr expr;
  OrderDirection direction = OrderDirection::Asc;
  friend bool operator==(const OrderItem&, const OrderItem&) = default;
};

struct WhenClause {
  Expr condition;  // or the compared value when the CASE has an operand
  Expr result;
  friend bool operator==(const WhenClause&, const WhenClause&) = default;
};

struct Statement;

// One clause after FOR; the bounds are stored as written.
struct TemporalClauseForms {
  struct SystemTimeAsOf {
    std::uint64_t ts = 0;
    friend bool operator==(const SystemTimeAsOf&, const SystemTimeAsOf&) = default;
  };
  struct SystemTimeFromTo {
    std::uint64_t from = 0, to = 0;
    friend bool operator==(const SystemTimeFromTo&, const SystemTimeFromTo&) = default;
  };
  struct SystemTimeBetween {
    std::uint64_t low = 0, high = 0;
    friend bool operator==(const SystemTimeBetween&, const SystemTimeBetween&) = default;
  };
  struct SystemTimeAll {
    friend bool operator==(const SystemTimeAll&, const SystemTimeAll&) = default;
  };
  struct ApplicationTimeAsOf {
    std::uint64_t ts = 0;
    friend bool operator==(const ApplicationTimeAsOf&, const ApplicationTimeAsOf&) = default;
  };
  struct ApplicationTimeFromTo {
    std::uint64_t from = 0, to = 0;
    friend bool operator==(const ApplicationTimeFromTo&, const ApplicationTimeFromTo&) = default;
  };
  struct ApplicationTimeBetween {
    std::uint64_t low = 0, high = 0;
    friend bool operator==(const ApplicationTimeBetween&, const ApplicationTimeBetween&) = default;
  };

  using Node = std::variant<SystemTimeAsOf, SystemTimeFromTo, SystemTimeBetween, SystemTimeAll,
                            ApplicationTimeAsOf, ApplicationTimeFromTo, ApplicationTimeBetween>;
};

struct TemporalClause : SumNode<TemporalClauseForms> {
  using SumNode::SumNode;
  TemporalClause() : SumNode(SystemTimeAll{}) {}
};

// The FROM source of a SELECT.
struct TableRefForms {
  struct Named {
    std::string name;
    friend bool operator==(const Named&, const Named&) = default;
  };
  struct Subquery {
    Box<Statement> query;  // always a Select
    std::string alias;
    friend bool operator==(const Subquery&, const Subquery&) = default;
  };
  struct TableFunction {
    std::string name;
    std::vector<Expr> args;
    std::optional<std::string> alias;
    friend bool operator==(const TableFunction&, const TableFunction&) = default;
  };

  using Node = std::variant<Named, Subquery, TableFunction>;
};

struct TableRef : SumNode<TableRefForms> {
  using SumNode::SumNode;
  TableRef() : SumNode(Named{}) {}
};

struct JoinSpec {
  JoinType join_type = JoinType::Inner;
  std::string right_table;
  std::optional<std::string> right_alias;  // the parser always leaves it absent
  std::optional<Expr> on_clause;
  friend bool operator==(const JoinSpec&, const JoinSpec&) = default;
};

struct ColumnDef {
  std::string name;
  SqlType type_name = SqlType::Text;
  bool primary_key = false;
  bool not_null = false;
  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

struct CteClause {
  std::string name;
  Box<Statement> query;  // always a Select
  friend bool operator==(const CteClause&, const CteClause&) = default;
};

// One entry of a select list (also of INSERT ... RETURNING). The debug text
// names the `ExprItem` alternative "Expr".
struct SelectItemForms {
  struct AllColumns {  // the bare `*`
    friend bool operator==(const AllColumns&, const AllColumns&) = default;
  };
  struct ExprItem {
    Expr expr;
    std::optional<std::string> alias;
    friend bool operator==(const ExprItem&, const ExprItem&) = default;
  };

  using Node = std::variant<AllColumns, ExprItem>;
};

struct SelectItem : SumNode<SelectItemForms> {
  using SumNode::SumNode;
  SelectItem() : SumNode(AllColumns{}) {}
};

struct Assignment {  // column = value in UPDATE ... SET
  std::string column;
  Expr value;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// One parsed SQL statement.
struct StatementForms {
  struct Begin {
    friend bool operator==(const Begin&, const Begin&) = default;
  };
  struct Commit {
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Rollback {
    friend bool operator==(const Rollback&, const Rollback&) = default;
  };
  struct CreateTable {
    std::string table;
    std::vector<ColumnDef> columns;
    friend bool operator==(const CreateTable&, const CreateTable&) = default;
  };
  struct CreateView {
    std::string view;
    std::string source;  // the table the view reads
    std::string pk;      // the one key it shows
    std::optional<std::uint64_t> as_of;
    std::optional<std::uint64_t> valid_at;
    friend bool operator==(const CreateView&, const CreateView&) = default;
  };
  struct CreateIndex {
    std::string index;
    std::string table;
    std::string column;
    friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
  };
  struct CreateFulltextIndex {
    std::string index;
    std::string table;
    std::vector<std::string> columns;
    friend bool operator==(const CreateFulltextIndex&, const CreateFulltextIndex&) = default;
  };
  struct DropFulltextIndex {
    std::string index;
    std::string table;
    friend bool operator==(const DropFulltextIndex&, const DropFulltextIndex&) = default;
  };
  struct CreateTimeseriesTable {
    std::string table;
    std::vector<ColumnDef> columns;
    std::string bucket_interval;
    friend bool operator==(const CreateTimeseriesTable&, const CreateTimeseriesTable&) = default;
  };
  struct AlterTableAddColumn {
    std::string table;
    std::string column;
    std::string column_type;  // the type word as written, not validated
    friend bool operator==(const AlterTableAddColumn&, const AlterTableAddColumn&) = default;
  };
  struct Insert {
    std::string table;
    std::string pk;
    std::string doc;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct InsertTyped {
    std::string table;
    std::vector<std::string> columns;
    std::vector<Expr> values;
    friend bool operator==(const InsertTyped&, const InsertTyped&) = default;
  };
  struct Update {
    std::string table;
    Expr set_doc;  // Null when no doc assignment was given first
    std::vector<Assignment> set_assignments;
    std::optional<Expr> filter;
    std::optional<std::uint64_t> as_of;
    std::optional<std::uint64_t> valid_at;
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct Delete {
    std::string table;
    std::optional<Expr> filter;
    std::optional<std::uint64_t> as_of;
    std::optional<std::uint64_t> valid_at;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Select {
    std::vector<CteClause> ctes;
    TableRef from;
    std::vector<SelectItem> items;
    std::optional<JoinSpec> join;
    std::optional<Expr> filter;
    std::optional<std::uint64_t> as_of;
    std::optional<std::uint64_t> valid_at;
    std::vector<TemporalClause> temporal;
    std::optional<std::vector<Expr>> group_by;
    std::optional<Expr> having;
    std::optional<std::vector<OrderItem>> order_by;
    std::optional<std::uint64_t> limit;
    friend bool operator==(const Select&, const Select&) = default;
  };
  struct CopyTo {
    std::string table;
    std::string path;
    CopyFormat format = CopyFormat::Csv;
    friend bool operator==(const CopyTo&, const CopyTo&) = default;
  };
  struct CopyFrom {
    std::string table;
    std::string path;
    CopyFormat format = CopyFormat::Csv;
    friend bool operator==(const CopyFrom&, const CopyFrom&) = default;
  };
  struct ShowTables {
    friend bool operator==(const ShowTables&, const ShowTables&) = default;
  };
  struct Describe {
    std::string table;
    friend bool operator==(const Describe&, const Describe&) = default;
  };
  struct DropTable {
    std::string table;
    friend bool operator==(const DropTable&, const DropTable&) = default;
  };
  struct DropView {
    std::string view;
    friend bool operator==(const DropView&, const DropView&) = default;
  };
  struct DropIndex {
    std::string index;
    std::string table;
    friend bool operator==(const DropIndex&, const DropIndex&) = default;
  };
  struct SetOp {
    SetOpType op = SetOpType::Union;
    Box<Statement> left;   // whatever statement preceded the set operator
    Box<Statement> right;  // a Select or a further SetOp
    friend bool operator==(const SetOp&, const SetOp&) = default;
  };
  struct InsertReturning {
    std::string table;
    std::vector<std::string> columns;
    std::vector<Expr> values;
    std::vector<SelectItem> returning;
    friend bool operator==(const InsertReturning&, const InsertReturning&) = default;
  };
  struct CreateTableAs {
    std::string table;
    Box<Statement> query;  // always a Select
    friend bool operator==(const CreateTableAs&, const CreateTableAs&) = default;
  };
  struct Explain {
    Box<Statement> statement;
    friend bool operator==(const Explain&, const Explain&) = default;
  };
  struct ExplainAnalyze {
    Box<Statement> statement;
    friend bool operator==(const ExplainAnalyze&, const ExplainAnalyze&) = default;
  };
  struct ExplainAi {
    std::string key;
    friend bool operator==(const ExplainAi&, const ExplainAi&) = default;
  };
  struct Analyze {
    std::string table;
    friend bool operator==(const Analyze&, const Analyze&) = default;
  };
  struct Ask {
    std::string question;
    friend bool operator==(const Ask&, const Ask&) = default;
  };

  using Node = std::variant<Begin, Commit, Rollback, CreateTable, CreateView, CreateIndex,
                            CreateFulltextIndex, DropFulltextIndex, CreateTimeseriesTable,
                            AlterTableAddColumn, Insert, InsertTyped, Update, Delete, Select,
                            CopyTo, CopyFrom, ShowTables, Describe, DropTable, DropView, DropIndex,
                            SetOp, InsertReturning, CreateTableAs, Explain, ExplainAnalyze,
                            ExplainAi, Analyze, Ask>;
};

struct Statement : SumNode<StatementForms> {
  using SumNode::SumNode;
  Statement() : SumNode(Begin{}) {}
  Statement(const Statement&) = default;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(const Statement&) = default;
  Statement& operator=(Statement&&) noexcept = default;
  // Frees nested statements as ~Expr frees sub-expressions: in a loop, in
  // constant stack depth, without allocating.
  ~Statement();
};

}  // namespace nimbrook::sql
