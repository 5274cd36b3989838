// Expression grammar: eight precedence levels from OR down to primaries.
//
// Each rule returns the expression with its height (the number of tree
// levels it spans) so that left-deep operator chains, which grow without
// recursing, are held to the nesting limit while they grow. A rule that
// descends into a nested expression (parentheses, NOT, arguments, CASE
// parts) first takes one level with `Parser::enter`, which bounds the
// recursion itself.
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sql/parser/ascii_case.h"
#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

struct Built {
  Expr expr;
  int height = 1;
};

// A node whose tallest child is `child_height` high (0 for a leaf).
Result<Built> node(Parser& p, Expr expr, int child_height = 0) {
  NB_TRY(p.place(child_height + 1));
  return Built{std::move(expr), child_height + 1};
}

Result<Built> binop(Parser& p, Built left, BinOperator op, Built right) {
  int child = std::max(left.height, right.height);
  return node(p, Expr::binop(std::move(left.expr), op, std::move(right.expr)), child);
}

Result<Built> parse_or(Parser& p);
Result<Built> parse_and(Parser& p);
Result<Built> parse_not(Parser& p);
Result<Built> parse_comparison(Parser& p);
Result<Built> parse_addition(Parser& p);
Result<Built> parse_multiplication(Parser& p);
Result<Built> parse_unary(Parser& p);
Result<Built> parse_primary(Parser& p);

NimbrookError unexpected_token(const Parser& p) {
  return parse_error("unexpected token in expression at position " + std::to_string(p.pos));
}

// A full expression one level below the current one.
Result<Built> nested(Parser& p) {
  Parser::Nest nest = NB_TRY(p.enter());
  return parse_or(p);
}

// expr {, expr}, each one level down; `height` rises to the tallest item.
Result<std::vector<Expr>> nested_list(Parser& p, int& height) {
  std::vector<Expr> items;
  do {
    Built item = NB_TRY(nested(p));
    height = std::max(height, item.height);
    items.push_back(std::move(item.expr));
  } while (p.eat_symbol(','));
  return items;
}

Result<Built> parse_or(Parser& p) {
  Built left = NB_TRY(parse_and(p));
  while (p.eat_kw("OR")) {
    Built right = NB_TRY(parse_and(p));
    left = NB_TRY(binop(p, std::move(left), BinOperator::Or, std::move(right)));
  }
  return left;
}

Result<Built> parse_and(Parser& p) {
  Built left = NB_TRY(parse_not(p));
  while (p.eat_kw("AND")) {
    Built right = NB_TRY(parse_not(p));
    left = NB_TRY(binop(p, std::move(left), BinOperator::And, std::move(right)));
  }
  return left;
}

// NOT NOT x nests twice.
Result<Built> parse_not(Parser& p) {
  if (!p.eat_kw("NOT")) return parse_comparison(p);
  Built operand;
  {
    Parser::Nest nest = NB_TRY(p.enter());
    operand = NB_TRY(parse_not(p));
  }
  return node(p, Expr::Not{std::move(operand.expr)}, operand.height);
}

// ( expr {, expr} ) after IN.
Result<Built> in_list(Parser& p, Built left, bool negated) {
  NB_TRY(p.expect_symbol('('));
  int height = left.height;
  std::vector<Expr> list = NB_TRY(nested_list(p, height));
  NB_TRY(p.expect_symbol(')'));
  return node(p, Expr::InList{std::move(left.expr), std::move(list), negated}, height);
}

// low AND high after BETWEEN.
Result<Built> between(Parser& p, Built left, bool negated) {
  Built low = NB_TRY(parse_addition(p));
  NB_TRY(p.expect_kw("AND"));
  Built high = NB_TRY(parse_addition(p));
  int height = std::max({left.height, low.height, high.height});
  return node(p, Expr::Between{std::move(left.expr), std::move(low.expr), std::move(high.expr), negated},
              height);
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
Result<Built> parse_comparison(Parser& p) {
  Built left = NB_TRY(parse_addition(p));
  if (p.eat_kw("NOT")) {
    if (p.eat_kw("IN")) return in_list(p, std::move(left), true);
    if (p.eat_kw("BETWEEN")) return between(p, std::move(left), true);
    bool like = p.peek_kw("LIKE");
    if (like || p.peek_kw("ILIKE")) {
      ++p.pos;
      Built right = NB_TRY(parse_addition(p));
      Built match = NB_TRY(binop(p, std::move(left), like ? BinOperator::Like : BinOperator::ILike,
                                 std::move(right)));
      return node(p, Expr::Not{std::move(match.expr)}, match.height);
    }
    --p.pos;  // NOT belongs to the caller
    return left;
  }
  if (p.eat_kw("IS")) {
    bool negated = p.eat_kw("NOT");
    NB_TRY(p.expect_kw("NULL"));
    return node(p, Expr::IsNull{std::move(left.expr), negated}, left.height);
  }
  if (p.eat_kw("IN")) return in_list(p, std::move(left), false);
  if (p.eat_kw("LIKE")) {
    Built right = NB_TRY(parse_addition(p));
    return binop(p, std::move(left), BinOperator::Like, std::move(right));
  }
  if (p.eat_kw("BETWEEN")) return between(p, std::move(left), false);
  if (p.eat_kw("ILIKE")) {
    Built right = NB_TRY(parse_addition(p));
    return binop(p, std::move(left), BinOperator::ILike, std::move(right));
  }
  if (const Token* t = p.peek()) {
    if (std::optional<BinOperator> op = comparison_operator(*t)) {
      ++p.pos;
      Built right = NB_TRY(parse_addition(p));
      return binop(p, std::move(left), *op, std::move(right));
    }
  }
  return left;
}

Result<Built> parse_addition(Parser& p) {
  Built left = NB_TRY(parse_multiplication(p));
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
    Built right = NB_TRY(parse_multiplication(p));
    left = NB_TRY(binop(p, std::move(left), op, std::move(right)));
  }
}

Result<Built> parse_multiplication(Parser& p) {
  Built left = NB_TRY(parse_unary(p));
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
    Built right = NB_TRY(parse_unary(p));
    left = NB_TRY(binop(p, std::move(left), op, std::move(right)));
  }
}

// A minus applies to a primary only, so "- -1" fails at the second minus.
Result<Built> parse_unary(Parser& p) {
  if (!p.eat_symbol('-')) return parse_primary(p);
  Built zero = NB_TRY(node(p, Expr::number(0.0)));
  Built operand = NB_TRY(parse_primary(p));
  return binop(p, std::move(zero), BinOperator::Sub, std::move(operand));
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

// ORDER BY items inside OVER (...): expr [ASC | DESC] {, ...}, one level down.
Result<std::vector<OrderItem>> window_order(Parser& p, int& height) {
  std::vector<OrderItem> items;
  do {
    Built e = NB_TRY(nested(p));
    height = std::max(height, e.height);
    OrderDirection dir = OrderDirection::Asc;
    if (p.eat_kw("DESC")) {
      dir = OrderDirection::Desc;
    } else {
      p.eat_kw("ASC");
    }
    items.push_back(OrderItem{std::move(e.expr), dir});
  } while (p.eat_symbol(','));
  return items;
}

// name ( [args] ) [OVER ( [PARTITION BY ...] [ORDER BY ...] )], after the
// name and its `(`.
Result<Built> call(Parser& p, std::string name) {
  int height = 0;
  std::vector<Expr> args;
  std::vector<Expr> partition_by;
  std::vector<OrderItem> order_by;
  bool window = false;
  {
    Parser::Nest nest = NB_TRY(p.enter());
    if (!p.peek_symbol(')')) args = NB_TRY(nested_list(p, height));
    NB_TRY(p.expect_symbol(')'));
    window = p.eat_kw("OVER");
    if (window) {
      NB_TRY(p.expect_symbol('('));
      if (p.eat_kw("PARTITION")) {
        NB_TRY(p.expect_kw("BY"));
        partition_by = NB_TRY(nested_list(p, height));
      }
      if (p.eat_kw("ORDER")) {
        NB_TRY(p.expect_kw("BY"));
        order_by = NB_TRY(window_order(p, height));
      }
      NB_TRY(p.expect_symbol(')'));
    }
  }
  if (!window) return node(p, Expr::Function{std::move(name), std::move(args)}, height);
  return node(p,
              Expr::WindowFunction{std::move(name), std::move(args), std::move(partition_by),
                                   std::move(order_by)},
              height);
}

// CASE [operand] {WHEN cond THEN result} [ELSE result] END, after CASE.
Result<Built> case_expr(Parser& p) {
  int height = 0;
  Expr::Case result;
  {
    Parser::Nest nest = NB_TRY(p.enter());
    if (!p.peek_kw("WHEN")) {
      Built operand = NB_TRY(parse_or(p));
      height = std::max(height, operand.height);
      result.operand = Box<Expr>(std::move(operand.expr));
    }
    while (p.eat_kw("WHEN")) {
      Built condition = NB_TRY(parse_or(p));
      NB_TRY(p.expect_kw("THEN"));
      Built value = NB_TRY(parse_or(p));
      height = std::max({height, condition.height, value.height});
      result.when_clauses.push_back(WhenClause{std::move(condition.expr), std::move(value.expr)});
    }
    if (p.eat_kw("ELSE")) {
      Built otherwise = NB_TRY(parse_or(p));
      height = std::max(height, otherwise.height);
      result.else_clause = Box<Expr>(std::move(otherwise.expr));
    }
    NB_TRY(p.expect_kw("END"));
  }
  return node(p, std::move(result), height);
}

// CAST ( expr AS word ), after CAST.
Result<Built> cast_expr(Parser& p) {
  Built operand;
  std::string type;
  {
    Parser::Nest nest = NB_TRY(p.enter());
    NB_TRY(p.expect_symbol('('));
    operand = NB_TRY(parse_or(p));
    NB_TRY(p.expect_kw("AS"));
    type = NB_TRY(p.expect_ident());
    NB_TRY(p.expect_symbol(')'));
  }
  return node(p, Expr::Cast{std::move(operand.expr), ascii_upper(std::move(type))}, operand.height);
}

// MATCH ( expr {, expr} ), after MATCH.
Result<Built> match_expr(Parser& p) {
  int height = 0;
  std::vector<Expr> args;
  {
    Parser::Nest nest = NB_TRY(p.enter());
    NB_TRY(p.expect_symbol('('));
    args = NB_TRY(nested_list(p, height));
    NB_TRY(p.expect_symbol(')'));
  }
  return node(p, Expr::Function{"MATCH", std::move(args)}, height);
}

// A word that is no literal keyword: a column, a field path, a function
// call or a window function.
Result<Built> name_expr(Parser& p) {
  std::string name = p.peek()->text;
  ++p.pos;
  if (p.peek_symbol('.')) {
    std::vector<std::string> path;
    while (p.eat_symbol('.')) path.push_back(NB_TRY(p.expect_ident()));
    return node(p, Expr::FieldAccess{std::move(name), std::move(path)});
  }
  if (p.eat_symbol('(')) return call(p, std::move(name));
  return node(p, Expr::column(std::move(name)));
}

Result<Built> parse_primary(Parser& p) {
  const Token* t = p.peek();
  if (t == nullptr) return fail(unexpected_token(p));
  switch (t->kind) {
    case TokenKind::Number: {
      double value = number_value(t->text);
      ++p.pos;
      return node(p, Expr::number(value));
    }
    case TokenKind::StringLiteral: {
      std::string value = t->text;
      ++p.pos;
      return node(p, Expr::string_lit(std::move(value)));
    }
    case TokenKind::Symbol:
      if (p.eat_symbol('*')) return node(p, Expr::Star{});
      if (p.eat_symbol('(')) {
        Built inner = NB_TRY(nested(p));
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
  if (p.eat_kw("FALSE")) return node(p, Expr::boolean(false));
  if (p.eat_kw("TRUE")) return node(p, Expr::boolean(true));
  if (p.eat_kw("NULL")) return node(p, Expr::null());
  if (p.eat_kw("CASE")) return case_expr(p);
  if (p.eat_kw("CAST")) return cast_expr(p);
  return name_expr(p);
}

}  // namespace

Result<Expr> parse_expr(Parser& p) {
  Built e = NB_TRY(parse_or(p));
  return std::move(e.expr);
}

}  // namespace nimbrook::sql
