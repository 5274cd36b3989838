// Query grammar: the WITH list, SELECT with its FROM source, one JOIN,
// WHERE and the tail clauses, and the set-operation chain.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

// Words that end a table function's argument list without being its alias.
constexpr std::array<std::string_view, 13> kNotAnAlias = {
    "WHERE", "ORDER", "LIMIT", "GROUP", "HAVING", "JOIN", "INNER",
    "LEFT",  "RIGHT", "CROSS", "UNION", "INTERSECT", "EXCEPT",
};

// A query one level below the current statement.
Result<Statement> nested_query(Parser& p) {
  // `nest` holds one nesting level while the subquery is parsed, so subqueries and CTE bodies
  // count against the same depth bound as expressions. A failed enter is returned before any token
  // is read.
  Parser::Nest nest = NB_TRY(p.enter());
  return parse_select_or_cte(p);
}

// name ( [args] ) [[AS] alias], after name and `(`.
Result<TableRef> table_function(Parser& p, std::string name) {
  std::vector<Expr> args;
  // An empty list such as f() is checked first because parse_expr_list always reads at least one
  // expression.
  if (!p.peek_symbol(')')) args = NB_TRY(parse_expr_list(p));
  NB_TRY(p.expect_symbol(')'));
  std::optional<std::string> alias;
  if (p.eat_kw("AS")) {
    alias = NB_TRY(p.expect_ident());
  } else if (p.peek_ident()) {
    bool reserved = false;
    // Every word is checked without an early exit; peek_kw consumes nothing, so the order of the
    // list does not matter.
    for (std::string_view word : kNotAnAlias) reserved = reserved || p.peek_kw(word);
    if (!reserved) alias = NB_TRY(p.expect_ident());
  }
  return TableRef{TableRef::TableFunction{std::move(name), std::move(args), std::move(alias)}};
}

Result<TableRef> parse_source(Parser& p) {
  // A parenthesised subquery always needs an alias, as in (SELECT ...) AS t or (SELECT ...) t.
  // Only the AS is optional.
  if (p.eat_symbol('(')) {
    Statement query = NB_TRY(nested_query(p));
    NB_TRY(p.expect_symbol(')'));
    p.eat_kw("AS");
    std::string alias = NB_TRY(p.expect_ident());
    return TableRef{TableRef::Subquery{std::move(query), std::move(alias)}};
  }
  std::string name = NB_TRY(p.expect_ident());
  // A name directly followed by `(` is a table function, e.g. FROM range(1, 10) r.
  if (p.eat_symbol('(')) return table_function(p, std::move(name));
  return TableRef{TableRef::Named{std::move(name)}};
}

// The ON pk shorthand: left.pk = right.pk, where left is the source's table
// name, or "left" when the source is not a plain table.
Expr pk_join_condition(const TableRef& from, const std::string& right_table) {
  // For FROM orders JOIN items ON pk, this gives orders.pk = items.pk. A subquery or
  // table-function source gives left.pk = items.pk.
  std::string left = "left";
  if (auto* named = from.get_if<TableRef::Named>()) left = named->name;
  return Expr::binop(Expr::FieldAccess{std::move(left), {"pk"}}, BinOperator::Eq,
                     Expr::FieldAccess{right_table, {"pk"}});
}

Result<std::optional<JoinSpec>> parse_join(Parser& p, const TableRef& from) {
  JoinType type;
  if (p.eat_kw("CROSS")) {
    NB_TRY(p.expect_kw("JOIN"));
    type = JoinType::Cross;
  } else if (p.eat_kw("INNER")) {
    NB_TRY(p.expect_kw("JOIN"));
    type = JoinType::Inner;
  } else if (p.eat_kw("JOIN")) {
    type = JoinType::Inner;
  } else if (p.peek_kw("LEFT") || p.peek_kw("RIGHT")) {
    type = p.peek_kw("LEFT") ? JoinType::Left : JoinType::Right;
    ++p.pos;
    p.eat_kw("OUTER");
    NB_TRY(p.expect_kw("JOIN"));
  } else {
    // When no join keyword follows, nothing is consumed, and the caller goes on to WHERE and the
    // tail clauses.
    return std::nullopt;
  }
  JoinSpec join;
  join.join_type = type;
  join.right_table = NB_TRY(p.expect_ident());
  // CROSS JOIN never reads ON. For the other join types ON is optional, and on_clause stays empty
  // without it.
  if (type != JoinType::Cross && p.eat_kw("ON")) {
    // The word pk right after ON selects the shorthand instead of a parsed condition.
    if (p.eat_kw("pk")) {
      join.on_clause = pk_join_condition(from, join.right_table);
    } else {
      join.on_clause = NB_TRY(parse_expr(p));
    }
  }
  return join;
}

// The tail clauses in any order; a pass in which none matches ends them.
Status parse_tail(Parser& p, Statement::Select& s) {
  // Each clause may appear once, in any order, so LIMIT 5 ORDER BY a is accepted. FOR clauses may
  // repeat and are appended in the order read.
  for (;;) {
    if (p.eat_kw("FOR")) {
      s.temporal.push_back(NB_TRY(parse_temporal_for_clause(p)));
    } else if (p.peek_kw("AS") && p.peek_kw("OF", 1)) {
      if (s.as_of) return fail(parse_error("AS OF specified more than once"));
      p.pos += 2;
      s.as_of = NB_TRY(p.expect_number_u64());
    } else if (p.peek_kw("VALID")) {
      if (s.valid_at) return fail(parse_error("VALID AT specified more than once"));
      ++p.pos;
      NB_TRY(p.expect_kw("AT"));
      s.valid_at = NB_TRY(p.expect_number_u64());
    } else if (p.peek_kw("GROUP")) {
      if (s.group_by) return fail(parse_error("GROUP BY specified more than once"));
      ++p.pos;
      NB_TRY(p.expect_kw("BY"));
      s.group_by = NB_TRY(parse_expr_list(p));
    } else if (p.peek_kw("HAVING")) {
      if (s.having) return fail(parse_error("HAVING specified more than once"));
      // The check sees only what has been read so far, so HAVING must come after GROUP BY in the
      // text: HAVING c > 1 GROUP BY a fails.
      if (!s.group_by) return fail(parse_error("HAVING requires GROUP BY"));
      ++p.pos;
      s.having = NB_TRY(parse_expr(p));
    } else if (p.peek_kw("ORDER")) {
      if (s.order_by) return fail(parse_error("ORDER BY specified more than once"));
      ++p.pos;
      NB_TRY(p.expect_kw("BY"));
      s.order_by = NB_TRY(parse_order_items(p));
    } else if (p.peek_kw("LIMIT")) {
      if (s.limit) return fail(parse_error("LIMIT specified more than once"));
      ++p.pos;
      s.limit = NB_TRY(p.expect_number_u64());
    } else {
      // The first unrecognised token ends the tail without error and is left for the caller.
      return {};
    }
  }
}

// FROM n TO n / BETWEEN n AND n, after the time axis word; nothing when
// neither follows.
template <class FromTo, class Between>
Result<std::optional<TemporalClause>> time_range(Parser& p) {
  // The two type parameters let SYSTEM_TIME and APPLICATION_TIME share this code. The bounds are
  // read as given, with no check that from is at most to.
  if (p.eat_kw("FROM")) {
    std::uint64_t from = NB_TRY(p.expect_number_u64());
    NB_TRY(p.expect_kw("TO"));
    std::uint64_t to = NB_TRY(p.expect_number_u64());
    return TemporalClause{FromTo{from, to}};
  }
  if (p.eat_kw("BETWEEN")) {
    std::uint64_t low = NB_TRY(p.expect_number_u64());
    NB_TRY(p.expect_kw("AND"));
    std::uint64_t high = NB_TRY(p.expect_number_u64());
    return TemporalClause{Between{low, high}};
  }
  // Nothing consumed, so the caller can try its other forms, such as ALL after SYSTEM_TIME.
  return std::nullopt;
}

std::optional<SetOpType> eat_set_operator(Parser& p) {
  // ALL is looked for only directly after UNION.
  if (p.eat_kw("UNION")) return p.eat_kw("ALL") ? SetOpType::UnionAll : SetOpType::Union;
  if (p.eat_kw("INTERSECT")) return SetOpType::Intersect;
  if (p.eat_kw("EXCEPT")) return SetOpType::Except;
  return std::nullopt;
}

}  // namespace

Result<Statement> parse_select_or_cte(Parser& p) {
  std::vector<CteClause> ctes;
  if (p.eat_kw("WITH")) {
    do {
      std::string name = NB_TRY(p.expect_ident());
      NB_TRY(p.expect_kw("AS"));
      NB_TRY(p.expect_symbol('('));
      Statement query = NB_TRY(nested_query(p));
      NB_TRY(p.expect_symbol(')'));
      ctes.push_back(CteClause{std::move(name), std::move(query)});
    } while (p.eat_symbol(','));
  }
  // The CTEs are attached to the SELECT that follows them, not to any set operation built
  // afterwards.
  return parse_select_inner(p, std::move(ctes));
}

Result<Statement> parse_select_inner(Parser& p, std::vector<CteClause> ctes) {
  NB_TRY(p.expect_kw("SELECT"));
  Statement::Select s;
  s.ctes = std::move(ctes);
  do {
    s.items.push_back(NB_TRY(parse_select_item(p)));
  } while (p.eat_symbol(','));
  NB_TRY(p.expect_kw("FROM"));
  s.from = NB_TRY(parse_source(p));
  // The parsed source is passed in so that the ON pk shorthand can name its table.
  s.join = NB_TRY(parse_join(p, s.from));
  // WHERE is accepted only here, before the tail clauses; a WHERE after ORDER BY ends the tail
  // loop and is left unparsed.
  if (p.eat_kw("WHERE")) s.filter = NB_TRY(parse_expr(p));
  NB_TRY(parse_tail(p, s));
  return Statement{std::move(s)};
}

Result<SelectItem> parse_select_item(Parser& p) {
  // A select-item alias needs AS, unlike a table-function alias.
  if (p.eat_symbol('*')) return SelectItem{SelectItem::AllColumns{}};
  Expr e = NB_TRY(parse_expr(p));
  std::optional<std::string> alias;
  if (p.eat_kw("AS")) alias = NB_TRY(p.expect_ident());
  return SelectItem{SelectItem::ExprItem{std::move(e), std::move(alias)}};
}

Result<TemporalClause> parse_temporal_for_clause(Parser& p) {
  if (p.eat_kw("SYSTEM_TIME")) {
    if (p.eat_kw("AS")) {
      NB_TRY(p.expect_kw("OF"));
      std::uint64_t ts = NB_TRY(p.expect_number_u64());
      return TemporalClause{TemporalClause::SystemTimeAsOf{ts}};
    }
    // The extra parentheses keep the comma between the template arguments from splitting the
    // NB_TRY macro argument.
    auto range = NB_TRY((time_range<TemporalClause::SystemTimeFromTo,
                                    TemporalClause::SystemTimeBetween>(p)));
    if (range) return *range;
    if (p.eat_kw("ALL")) return TemporalClause{TemporalClause::SystemTimeAll{}};
    return fail(parse_error("expected AS OF, FROM ... TO, BETWEEN ... AND, or ALL after SYSTEM_TIME"));
  }
  if (p.eat_kw("APPLICATION_TIME")) {
    if (p.eat_kw("AS")) {
      NB_TRY(p.expect_kw("OF"));
      std::uint64_t ts = NB_TRY(p.expect_number_u64());
      return TemporalClause{TemporalClause::ApplicationTimeAsOf{ts}};
    }
    auto range = NB_TRY((time_range<TemporalClause::ApplicationTimeFromTo,
                                    TemporalClause::ApplicationTimeBetween>(p)));
    if (range) return *range;
    return fail(parse_error("expected AS OF, FROM ... TO, or BETWEEN ... AND after APPLICATION_TIME"));
  }
  return fail(parse_error("expected SYSTEM_TIME or APPLICATION_TIME after FOR"));
}

// The right side is parsed together with its own following operators, so A UNION B EXCEPT C
// becomes SetOp(Union, A, SetOp(Except, B, C)). Each link takes a nesting level, so the chain
// length is bounded by the nesting limit.
Result<Statement> try_parse_set_op(Parser& p, Statement left) {
  std::optional<SetOpType> op = eat_set_operator(p);
  if (!op) return left;
  Statement right;
  {
    Parser::Nest nest = NB_TRY(p.enter());
    // The right operand may start its own WITH list.
    right = NB_TRY(parse_select_or_cte(p));
    right = NB_TRY(try_parse_set_op(p, std::move(right)));
  }
  return Statement{Statement::SetOp{*op, std::move(left), std::move(right)}};
}

}  // namespace nimbrook::sql
