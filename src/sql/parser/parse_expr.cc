// Expression grammar: eight precedence levels from OR down to primaries.
//
// A run of one precedence level (a OR b OR c, 1 + 2 - 3) is read in a loop
// into a left-deep line of BinOps, however long; it is not nesting. A rule
// that descends into a nested expression (parentheses, NOT, argument and IN
// lists, CASE and CAST parts) first takes one nesting level with
// `Parser::enter`, which bounds the recursion of the parser, and with it the
// depth of the tree apart from those lines.
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/parser/ascii_case.h"
#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

Result<Expr> parse_or(Parser& p);
Result<Expr> parse_and(Parser& p);
Result<Expr> parse_not(Parser& p);
Result<Expr> parse_comparison(Parser& p);
Result<Expr> parse_addition(Parser& p);
Result<Expr> parse_multiplication(Parser& p);
Result<Expr> parse_unary(Parser& p);
Result<Expr> parse_primary(Parser& p);

NimbrookError unexpected_token(const Parser& p) {
  return parse_error("unexpected token in expression at position " + std::to_string(p.pos));
}

Result<Expr> parse_or(Parser& p) {
  Expr left = NB_TRY(parse_and(p));
  while (p.eat_kw("OR")) {
    Expr right = NB_TRY(parse_and(p));
    left = Expr::binop(std::move(left), BinOperator::Or, std::move(right));
  }
  return left;
}

Result<Expr> parse_and(Parser& p) {
  Expr left = NB_TRY(parse_not(p));
  while (p.eat_kw("AND")) {
    Expr right = NB_TRY(parse_not(p));
    left = Expr::binop(std::move(left), BinOperator::And, std::move(right));
  }
  return left;
}

// NOT NOT x nests twice.
Result<Expr> parse_not(Parser& p) {
  if (!p.eat_kw("NOT")) return parse_comparison(p);
  Parser::Nest nest = NB_TRY(p.enter());
  Expr operand = NB_TRY(parse_not(p));
  return Expr{Expr::Not{std::move(operand)}};
}

// ( expr {, expr} ) after IN; the items sit one level down.
Result<Expr> in_list(Parser& p, Expr left, bool negated) {
  NB_TRY(p.expect_symbol('('));
  std::vector<Expr> list;
  {
    Parser::Nest nest = NB_TRY(p.enter());
    list = NB_TRY(parse_expr_list(p));
  }
  NB_TRY(p.expect_symbol(')'));
  return Expr{Expr::InList{std::move(left), std::move(list), negated}};
}

// low AND high after BETWEEN.
Result<Expr> between(Parser& p, Expr left, bool negated) {
  Expr low = NB_TRY(parse_addition(p));
  NB_TRY(p.expect_kw("AND"));
  Expr high = NB_TRY(parse_addition(p));
  return Expr{Expr::Between{std::move(left), std::move(low), std::move(high), negated}};
}

std::optional<BinOperator> comparison_operator(const Token& t) {
  switch (t.kind) {
    case TokenKind::NotEqOp: return BinOperator::NotEq;
    case TokenKind::LtEqOp: return BinOperator::LtEq;
    case TokenKind::GtEqOp: return BinOperator::GtEq;
    case TokenKind::Symbol:
      if (t.is_symbol('=')) return BinOperator::Eq;
      if (t.is_symbol('<')) return BinOperator::Lt;
      if (t.is_symbol('>')) return BinOperator::Gt;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// At most one comparison; comparisons do not chain.
Result<Expr> parse_comparison(Parser& p) {
  Expr left = NB_TRY(parse_addition(p));
  if (p.eat_kw("NOT")) {
    if (p.eat_kw("IN")) return in_list(p, std::move(left), true);
    if (p.eat_kw("BETWEEN")) return between(p, std::move(left), true);
    bool like = p.peek_kw("LIKE");
    if (like || p.peek_kw("ILIKE")) {
      ++p.pos;
      Expr right = NB_TRY(parse_addition(p));
      return Expr{Expr::Not{Expr::binop(std::move(left), like ? BinOperator::Like : BinOperator::ILike,
                                        std::move(right))}};
    }
    --p.pos;  // NOT belongs to the caller
    return left;
  }
  if (p.eat_kw("IS")) {
    bool negated = p.eat_kw("NOT");
    NB_TRY(p.expect_kw("NULL"));
    return Expr{Expr::IsNull{std::move(left), negated}};
  }
  if (p.eat_kw("IN")) return in_list(p, std::move(left), false);
  if (p.eat_kw("LIKE")) {
    Expr right = NB_TRY(parse_addition(p));
    return Expr::binop(std::move(left), BinOperator::Like, std::move(right));
  }
  if (p.eat_kw("BETWEEN")) return between(p, std::move(left), false);
  if (p.eat_kw("ILIKE")) {
    Expr right = NB_TRY(parse_addition(p));
    return Expr::binop(std::move(left), BinOperator::ILike, std::move(right));
  }
  if (const Token* t = p.peek()) {
    if (std::optional<BinOperator> op = comparison_operator(*t)) {
      ++p.pos;
      Expr right = NB_TRY(parse_addition(p));
      return Expr::binop(std::move(left), *op, std::move(right));
    }
  }
  return left;
}

Result<Expr> parse_addition(Parser& p) {
  Expr left = NB_TRY(parse_multiplication(p));
  for (;;) {
    BinOperator op;
    if (p.peek_symbol('+')) {
      op = BinOperator::Add;
    } else if (p.peek_symbol('-')) {
      op = BinOperator::Sub;
    } else {
      return left;
    }
    ++p.pos;
    Expr right = NB_TRY(parse_multiplication(p));
    left = Expr::binop(std::move(left), op, std::move(right));
  }
}

Result<Expr> parse_multiplication(Parser& p) {
  Expr left = NB_TRY(parse_unary(p));
  for (;;) {
    BinOperator op;
    if (p.peek_symbol('*')) {
      if (p.peek_kw("FROM", 1)) return left;  // SELECT a * FROM: the star is not an operator
      op = BinOperator::Mul;
    } else if (p.peek_symbol('/')) {
      op = BinOperator::Div;
    } else if (p.peek_symbol('%')) {
      op = BinOperator::Mod;
    } else {
      return left;
    }
    ++p.pos;
    Expr right = NB_TRY(parse_unary(p));
    left = Expr::binop(std::move(left), op, std::move(right));
  }
}

// A minus applies to a primary only, so "- -1" fails at the second minus.
Result<Expr> parse_unary(Parser& p) {
  if (!p.eat_symbol('-')) return parse_primary(p);
  Expr operand = NB_TRY(parse_primary(p));
  return Expr::binop(Expr::number(0.0), BinOperator::Sub, std::move(operand));
}

// The nearest double to a digit run with an optional fraction. Texts beyond
// the double range read as infinity; those below it as zero.
double number_value(const std::string& text) {
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    bool whole_part_nonzero = false;
    for (char c : text) {
      if (c == '.') break;
      if (c != '0') whole_part_nonzero = true;
    }
    return whole_part_nonzero ? std::numeric_limits<double>::infinity() : 0.0;
  }
  (void)end;
  return value;
}

// name ( [args] ) [OVER ( [PARTITION BY ...] [ORDER BY ...] )], after the
// name and its `(`; everything inside sits one level down.
Result<Expr> call(Parser& p, std::string name) {
  Parser::Nest nest = NB_TRY(p.enter());
  std::vector<Expr> args;
  if (!p.peek_symbol(')')) args = NB_TRY(parse_expr_list(p));
  NB_TRY(p.expect_symbol(')'));
  if (!p.eat_kw("OVER")) return Expr{Expr::Function{std::move(name), std::move(args)}};
  std::vector<Expr> partition_by;
  std::vector<OrderItem> order_by;
  NB_TRY(p.expect_symbol('('));
  if (p.eat_kw("PARTITION")) {
    NB_TRY(p.expect_kw("BY"));
    partition_by = NB_TRY(parse_expr_list(p));
  }
  if (p.eat_kw("ORDER")) {
    NB_TRY(p.expect_kw("BY"));
    order_by = NB_TRY(parse_order_items(p));
  }
  NB_TRY(p.expect_symbol(')'));
  return Expr{Expr::WindowFunction{std::move(name), std::move(args), std::move(partition_by),
                                   std::move(order_by)}};
}

// CASE [operand] {WHEN cond THEN result} [ELSE result] END, after CASE.
Result<Expr> case_expr(Parser& p) {
  Parser::Nest nest = NB_TRY(p.enter());
  Expr::Case result;
  if (!p.peek_kw("WHEN")) result.operand = Box<Expr>(NB_TRY(parse_or(p)));
  while (p.eat_kw("WHEN")) {
    Expr condition = NB_TRY(parse_or(p));
    NB_TRY(p.expect_kw("THEN"));
    Expr value = NB_TRY(parse_or(p));
    result.when_clauses.push_back(WhenClause{std::move(condition), std::move(value)});
  }
  if (p.eat_kw("ELSE")) result.else_clause = Box<Expr>(NB_TRY(parse_or(p)));
  NB_TRY(p.expect_kw("END"));
  return Expr{std::move(result)};
}

// CAST ( expr AS word ), after CAST.
Result<Expr> cast_expr(Parser& p) {
  Parser::Nest nest = NB_TRY(p.enter());
  NB_TRY(p.expect_symbol('('));
  Expr operand = NB_TRY(parse_or(p));
  NB_TRY(p.expect_kw("AS"));
  std::string type = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_symbol(')'));
  return Expr{Expr::Cast{std::move(operand), ascii_upper(std::move(type))}};
}

// MATCH ( expr {, expr} ), after MATCH.
Result<Expr> match_expr(Parser& p) {
  Parser::Nest nest = NB_TRY(p.enter());
  NB_TRY(p.expect_symbol('('));
  std::vector<Expr> args = NB_TRY(parse_expr_list(p));
  NB_TRY(p.expect_symbol(')'));
  return Expr{Expr::Function{"MATCH", std::move(args)}};
}

// A word that is no literal keyword: a column, a field path, a function
// call or a window function.
Result<Expr> name_expr(Parser& p) {
  std::string name = p.peek()->text;
  ++p.pos;
  if (p.peek_symbol('.')) {
    std::vector<std::string> path;
    while (p.eat_symbol('.')) path.push_back(NB_TRY(p.expect_ident()));
    return Expr{Expr::FieldAccess{std::move(name), std::move(path)}};
  }
  if (p.eat_symbol('(')) return call(p, std::move(name));
  return Expr::column(std::move(name));
}

Result<Expr> parse_primary(Parser& p) {
  const Token* t = p.peek();
  if (t == nullptr) return fail(unexpected_token(p));
  switch (t->kind) {
    case TokenKind::Number: {
      double value = number_value(t->text);
      ++p.pos;
      return Expr::number(value);
    }
    case TokenKind::StringLiteral: {
      std::string value = t->text;
      ++p.pos;
      return Expr::string_lit(std::move(value));
    }
    case TokenKind::Symbol:
      if (p.eat_symbol('*')) return Expr{Expr::Star{}};
      if (p.eat_symbol('(')) {
        Expr inner;
        {
          Parser::Nest nest = NB_TRY(p.enter());
          inner = NB_TRY(parse_or(p));
        }
        NB_TRY(p.expect_symbol(')'));
        return inner;
      }
      return fail(unexpected_token(p));
    case TokenKind::Ident:
      break;
    default:
      return fail(unexpected_token(p));
  }
  if (p.eat_kw("MATCH")) return match_expr(p);
  if (p.eat_kw("FALSE")) return Expr::boolean(false);
  if (p.eat_kw("TRUE")) return Expr::boolean(true);
  if (p.eat_kw("NULL")) return Expr::null();
  if (p.eat_kw("CASE")) return case_expr(p);
  if (p.eat_kw("CAST")) return cast_expr(p);
  return name_expr(p);
}

}  // namespace

Result<Expr> parse_expr(Parser& p) { return parse_or(p); }

Result<std::vector<Expr>> parse_expr_list(Parser& p) {
  std::vector<Expr> items;
  do {
    items.push_back(NB_TRY(parse_or(p)));
  } while (p.eat_symbol(','));
  return items;
}

Result<std::vector<OrderItem>> parse_order_items(Parser& p) {
  std::vector<OrderItem> items;
  do {
    Expr e = NB_TRY(parse_or(p));
    OrderDirection dir = OrderDirection::Asc;
    if (p.eat_kw("DESC")) {
      dir = OrderDirection::Desc;
    } else {
      p.eat_kw("ASC");
    }
    items.push_back(OrderItem{std::move(e), dir});
  } while (p.eat_symbol(','));
  return items;
}

}  // namespace nimbrook::sql
