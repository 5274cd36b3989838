// Recursive-descent parser of one SQL statement. `parse_sql` tokenizes the
// text, reads one statement and its set-operation chain, and refuses any
// token left over. Every failure is a `SqlParse` error with a fixed message;
// the first failure ends the parse. The commonest point query is read
// straight from the text (point_select.h); everything it declines goes
// through the grammar, which gives the same statement for what it accepts.
//
// The grammar is split by area: statements (parse_statement.cc,
// parse_create.cc), queries (parse_select.cc) and expressions
// (parse_expr.cc); the `Parser` and its token primitives live in parser.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "sql/parser/ast.h"
#include "sql/parser/tokenizer.h"

namespace nimbrook::sql {

// The deepest nesting a statement may have. Each construct that holds a
// nested part is one level: parentheses, NOT, a function call with its
// arguments and OVER clause, an IN list, CASE, CAST, MATCH, a subquery or
// WITH body, the statement under EXPLAIN, and each further operand of a set
// operation. SELECT ((1)) FROM t is two levels deep, SELECT NOT NOT a FROM t
// too. A run of one operator (a OR b OR c, 1 + 2 + 3) is no nesting, however
// long. Statements nested up to this many levels parse; one more level fails
// with kNestingTooDeep. The parser's recursion is bounded by the same count.
inline constexpr int kMaxNestingDepth = 256;
inline constexpr std::string_view kNestingTooDeep = "statement nested too deeply (more than 256 levels)";

// The token list of one statement and the read position. A rule that
// succeeds leaves `pos` after what it consumed.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens(std::move(tokens)) {}

  std::vector<Token> tokens;
  std::size_t pos = 0;

  bool at_end() const { return pos >= tokens.size(); }
  // The token `offset` places after `pos`, or null past the end.
  const Token* peek(std::size_t offset = 0) const;

  // True when the token at `pos + offset` is an identifier equal to `word`
  // ignoring ASCII case. Consumes nothing.
  bool peek_kw(std::string_view word, std::size_t offset = 0) const;
  bool peek_symbol(char c, std::size_t offset = 0) const;
  bool peek_ident(std::size_t offset = 0) const;
  // Consume the keyword or symbol when it is next; report whether it was.
  bool eat_kw(std::string_view word);
  bool eat_symbol(char c);

  // Failing primitives, with their fixed messages: "expected keyword WORD",
  // "expected symbol C", "expected identifier", "expected string literal",
  // "expected numeric literal" / "invalid number" (nothing consumed then).
  [[nodiscard]] Status expect_kw(std::string_view word);
  [[nodiscard]] Status expect_symbol(char c);
  [[nodiscard]] Result<std::string> expect_ident();
  [[nodiscard]] Result<std::string> expect_string();
  [[nodiscard]] Result<std::uint64_t> expect_number_u64();

  // Nesting bookkeeping: `level_` is the number of levels the construct being
  // parsed sits in.
  //
  // Nest: one level down for as long as it lives; obtained from `enter`,
  // which fails once the limit is passed.
  class Nest {
   public:
    explicit Nest(Parser* parser) : parser_(parser) {}
    Nest(Nest&& other) noexcept : parser_(std::exchange(other.parser_, nullptr)) {}
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Nest& operator=(Nest&&) = delete;
    ~Nest() {
      if (parser_ != nullptr) --parser_->level_;
    }

   private:
    Parser* parser_;
  };
  [[nodiscard]] Result<Nest> enter();

 private:
  int level_ = 0;
};

// The SqlParse error carrying `message`.
NimbrookError parse_error(std::string message);

// Statements (parse_statement.cc, parse_create.cc).
Result<Statement> parse_sql(std::string_view text);
// `parse_sql` through the grammar alone, without the point-query reader.
Result<Statement> parse_sql_by_grammar(std::string_view text);
Result<Statement> parse_statement(Parser& p);
Result<Statement> parse_create(Parser& p);
Result<Statement> parse_create_index_after_create(Parser& p);
Result<Statement> parse_insert(Parser& p);
Result<Statement> parse_update(Parser& p);
Result<Statement> parse_drop(Parser& p);
Result<Statement> parse_show(Parser& p);
Result<Statement> parse_describe(Parser& p);
Result<Statement> parse_copy(Parser& p);
CopyFormat parse_copy_format(Parser& p);
// AS OF n / VALID AT n in any order and number (the last value wins).
Status parse_temporal_clauses(Parser& p, std::optional<std::uint64_t>& as_of,
                              std::optional<std::uint64_t>& valid_at);

// Queries (parse_select.cc).
Result<Statement> parse_select_or_cte(Parser& p);
Result<Statement> parse_select_inner(Parser& p, std::vector<CteClause> ctes);
Result<SelectItem> parse_select_item(Parser& p);
Result<TemporalClause> parse_temporal_for_clause(Parser& p);
// Returns `left` unchanged, or the right-nested chain of UNION [ALL],
// INTERSECT and EXCEPT that follows it with `left` as its first operand.
Result<Statement> try_parse_set_op(Parser& p, Statement left);

// Expressions (parse_expr.cc): OR, AND, NOT, comparison, + -, * / %, unary
// minus, primary.
Result<Expr> parse_expr(Parser& p);
// expr {, expr}: GROUP BY, PARTITION BY, IN lists, call arguments. The caller
// has taken the level the items sit on.
Result<std::vector<Expr>> parse_expr_list(Parser& p);
// expr [ASC | DESC] {, ...}: ORDER BY, of a query or inside OVER (...).
Result<std::vector<OrderItem>> parse_order_items(Parser& p);

}  // namespace nimbrook::sql
