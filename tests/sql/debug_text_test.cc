/*
 * Checks the debug text of parsed SQL syntax trees, along with a few tree utilities. debug_text
 * renders Statement and Expr values as nested records: variants by name, structs as Name { field:
 * value }, optionals as Some(..) or None, lists in brackets and strings quoted with escapes.
 * append_debug_float and append_debug_quoted, the number and string pieces, are tested directly,
 * as is debug_escape_code_point, which decides which characters are escaped. Further tests cover
 * deep copying and equality of trees, SQL type-word lookup, and destruction of trees too deep for
 * recursion.
 */
#include "sql/parser/debug_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace nimbrook::sql {
namespace {

using S = Statement;

// Thin wrappers over the Expr factories, moving their arguments in so test cases read compactly.
Expr column_expr(std::string name) { return Expr::column(std::move(name)); }
Expr number_expr(double v) { return Expr::number(v); }
Expr string_expr(std::string v) { return Expr::string_lit(std::move(v)); }
Expr binop_expr(Expr l, BinOperator op, Expr r) { return Expr::binop(std::move(l), op, std::move(r)); }
// An alias of nullopt renders as alias: None.
SelectItem select_item(Expr e, std::optional<std::string> alias = std::nullopt) {
  return SelectItem::ExprItem{std::move(e), std::move(alias)};
}

// SELECT <items> FROM <table>, everything else unset.
S::Select select_from(std::string table, std::vector<SelectItem> items) {
  // The rest of the Select keeps its defaults, which render as None for optionals and [] for
  // lists.
  S::Select s;
  s.from = TableRef::Named{std::move(table)};
  s.items = std::move(items);
  return s;
}

// Every field is printed even when unset, in a fixed order from ctes to limit. Number literals
// print as floats, so 1 shows as NumberLit(1.0), while the integer limit 5 stays Some(5).
TEST(DebugText, RendersASelectExactly) {
  S::Select s = select_from("t", {select_item(column_expr("a"))});
  s.filter = binop_expr(column_expr("a"), BinOperator::Gt, number_expr(1));
  s.limit = 5;
  EXPECT_EQ(debug_text(Statement(std::move(s))),
            "Select { ctes: [], from: Named(\"t\"), items: [Expr { expr: Column(\"a\"), alias: None }], "
            "join: None, filter: Some(BinOp { left: Column(\"a\"), op: Gt, right: NumberLit(1.0) }), "
            "as_of: None, valid_at: None, temporal: [], group_by: None, having: None, order_by: None, "
            "limit: Some(5) }");
}

TEST(DebugText, RendersEveryShapeOfValue) {
  // Sets nearly every optional field of a Select so each renders in its Some form; filter,
  // valid_at and limit stay unset.
  S::Select full = select_from("a", {SelectItem::AllColumns{}, select_item(number_expr(2), "two")});
  full.ctes.push_back(CteClause{"x", Statement(select_from("t", {SelectItem::AllColumns{}}))});
  // Positional: join type, right table, right alias, ON expression.
  full.join = JoinSpec{JoinType::Left, "b", std::nullopt, binop_expr(column_expr("a"), BinOperator::Eq, column_expr("b"))};
  full.as_of = 7;
  full.temporal = {TemporalClause::SystemTimeAll{}, TemporalClause::ApplicationTimeFromTo{10, 20}};
  full.group_by = std::vector<Expr>{column_expr("g")};
  full.having = Expr::boolean(true);
  full.order_by = std::vector<OrderItem>{{column_expr("b"), OrderDirection::Desc}};

  // With an operand set and no else clause, the Case renders as operand Some(..) and else_clause
  // None.
  Expr::Case case_expr;
  case_expr.operand = Box<Expr>(column_expr("x"));
  case_expr.when_clauses.push_back({number_expr(1), string_expr("one")});
  // Positional: name, arguments, PARTITION BY expressions, ORDER BY pairs.
  Expr::WindowFunction window{"rank", {}, {column_expr("a")}, {{column_expr("b"), OrderDirection::Asc}}};

  // Positional: table, set_doc, assignments, filter, as_of, valid_at. The Expr::null() in set_doc
  // renders as a bare Null, not None.
  S::Update update{"t", Expr::null(), {{"a", number_expr(1)}}, std::nullopt, std::nullopt, 3};
  // Positional ColumnDef: name, type, primary key, not null.
  S::CreateTable create{"t", {ColumnDef{"id", SqlType::Integer, true, false}}};
  S::Select over_function = select_from("", {select_item(Expr::Function{"COUNT", {Expr::Star{}}})});
  // A table function in FROM renders as TableFunction with its argument list and a Some alias.
  over_function.from = TableRef::TableFunction{"read_csv", {string_expr("f.csv")}, "f"};

  // Statements without fields render as just their name, and wrappers such as Explain print their
  // inner statement in parentheses.
  const std::pair<Statement, std::string_view> cases[] = {
      {S::Begin{}, "Begin"},
      {S::ShowTables{}, "ShowTables"},
      {S::Delete{"t", std::nullopt, std::nullopt, std::nullopt},
       "Delete { table: \"t\", filter: None, as_of: None, valid_at: None }"},
      {std::move(update),
       "Update { table: \"t\", set_doc: Null, set_assignments: [(\"a\", NumberLit(1.0))], "
       "filter: None, as_of: None, valid_at: Some(3) }"},
      {std::move(create),
       "CreateTable { table: \"t\", columns: [ColumnDef { name: \"id\", type_name: Integer, "
       "primary_key: true, not_null: false }] }"},
      {S::CopyTo{"t", "out.csv", CopyFormat::Ndjson},
       "CopyTo { table: \"t\", path: \"out.csv\", format: Ndjson }"},
      {S::CreateFulltextIndex{"i", "t", {"a", "b"}},
       "CreateFulltextIndex { index: \"i\", table: \"t\", columns: [\"a\", \"b\"] }"},
      {S::Explain{Statement(S::ExplainAnalyze{Statement(S::ShowTables{})})},
       "Explain(ExplainAnalyze(ShowTables))"},
      {S::SetOp{SetOpType::UnionAll, Statement(S::Commit{}), Statement(S::Rollback{})},
       "SetOp { op: UnionAll, left: Commit, right: Rollback }"},
      {S::InsertTyped{"t", {"a"}, {Expr::null()}},
       "InsertTyped { table: \"t\", columns: [\"a\"], values: [Null] }"},
      {std::move(full),
       "Select { ctes: [CteClause { name: \"x\", query: Select { ctes: [], from: Named(\"t\"), "
       "items: [AllColumns], join: None, filter: None, as_of: None, valid_at: None, temporal: [], "
       "group_by: None, having: None, order_by: None, limit: None } }], from: Named(\"a\"), "
       "items: [AllColumns, Expr { expr: NumberLit(2.0), alias: Some(\"two\") }], "
       "join: Some(JoinSpec { join_type: Left, right_table: \"b\", right_alias: None, "
       "on_clause: Some(BinOp { left: Column(\"a\"), op: Eq, right: Column(\"b\") }) }), "
       "filter: None, as_of: Some(7), valid_at: None, "
       "temporal: [SystemTimeAll, ApplicationTimeFromTo(10, 20)], group_by: Some([Column(\"g\")]), "
       "having: Some(BoolLit(true)), order_by: Some([(Column(\"b\"), Desc)]), limit: None }"},
      {std::move(over_function),
       "Select { ctes: [], from: TableFunction { name: \"read_csv\", args: [StringLit(\"f.csv\")], "
       "alias: Some(\"f\") }, items: [Expr { expr: Function { name: \"COUNT\", args: [Star] }, "
       "alias: None }], join: None, filter: None, as_of: None, valid_at: None, temporal: [], "
       "group_by: None, having: None, order_by: None, limit: None }"},
  };
  for (const auto& [statement, expected] : cases) EXPECT_EQ(debug_text(statement), expected);

  // Single-field variants print as Name(inner), while multi-field ones print as Name { field:
  // value, ... } in declaration order.
  const std::pair<Expr, std::string_view> exprs[] = {
      {binop_expr(number_expr(0), BinOperator::Sub, column_expr("x")),
       "BinOp { left: NumberLit(0.0), op: Sub, right: Column(\"x\") }"},
      {Expr::Not{Expr(Expr::Not{column_expr("x")})}, "Not(Not(Column(\"x\")))"},
      {Expr::FieldAccess{"t", {"a", "b"}}, "FieldAccess { column: \"t\", path: [\"a\", \"b\"] }"},
      {Expr::IsNull{column_expr("a"), true}, "IsNull { expr: Column(\"a\"), negated: true }"},
      {Expr::Between{column_expr("a"), number_expr(1), number_expr(2), false},
       "Between { expr: Column(\"a\"), low: NumberLit(1.0), high: NumberLit(2.0), negated: false }"},
      {Expr::InList{column_expr("a"), {}, true}, "InList { expr: Column(\"a\"), list: [], negated: true }"},
      {std::move(window),
       "WindowFunction { name: \"rank\", args: [], partition_by: [Column(\"a\")], "
       "order_by: [(Column(\"b\"), Asc)] }"},
      {std::move(case_expr),
       "Case { operand: Some(Column(\"x\")), when_clauses: [(NumberLit(1.0), StringLit(\"one\"))], "
       "else_clause: None }"},
      {Expr::Cast{column_expr("x"), "VARCHAR"}, "Cast { expr: Column(\"x\"), target_type: \"VARCHAR\" }"},
      {Expr::boolean(false), "BoolLit(false)"},
  };
  for (const auto& [expr, expected] : exprs) EXPECT_EQ(debug_text(expr), expected);
}

// Floats print in the shortest form that reads back to the same double. Decimal notation is used
// from 1e-4 up to below 1e16, with .0 added to whole numbers. Outside that range the exponent form
// has no plus sign or leading zeros, so 0.00001 gives 1e-5 and 2e16 gives 2e16. The sign of zero
// is kept, infinities print as inf and -inf, and NaN prints as NaN.
TEST(DebugText, WritesFloatsInShortestRoundTripForm) {
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {123.25, "123.25"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-5"},
      {0.000025, "2.5e-5"},
      {0.00009999, "9.999e-5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {2e16, "2e16"},
      {12345678901234567e2, "1.2345678901234568e18"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {-1e20, "-1e20"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    append_debug_float(out, value);
    EXPECT_EQ(out, expected) << value;
  }
  // The same form appears inside NumberLit.
  EXPECT_EQ(debug_text(number_expr(2e16)), "NumberLit(2e16)");
}

TEST(DebugText, EscapesQuotedTextByCharacterClass) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\"b\nc", "\"a\\\"b\\nc\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tr\rz", "\"t\\tr\\rz\""},
      {std::string_view("nul\0x", 5), "\"nul\\0x\""},
      {"it's", "\"it's\""},
      {"a b", "\"a b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\u0085", "\"\\u{85}\""},                    // Cc
      {"x\u00a0y", "\"x\\u{a0}y\""},                // Zs other than the blank
      {"\u3000", "\"\\u{3000}\""},                  // Zs
      {"\u2028\u2029", "\"\\u{2028}\\u{2029}\""},   // Zl, Zp
      {"\u200b\u200d\ufeff", "\"\\u{200b}\\u{200d}\\u{feff}\""},  // Cf
      {"\u00ad", "\"\\u{ad}\""},                    // Cf (soft hyphen)
      {"\ue000", "\"\\u{e000}\""},                  // Co
      {"\U000f0000", "\"\\u{f0000}\""},             // Co, plane 15
      {"\u0378", "\"\\u{378}\""},                   // Cn (unassigned)
      {"\ufffe", "\"\\u{fffe}\""},                  // Cn (non-character)
      {"e\u0301", "\"e\\u{301}\""},                 // Grapheme_Extend (Mn)
      {"\u200c", "\"\\u{200c}\""},                  // Cf and Grapheme_Extend
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\u0903", "\"\u0903\""},                     // Mc, not Grapheme_Extend: printable
      {"bad\xff", "\"bad\ufffd\""},                 // ill-formed UTF-8 reads as U+FFFD
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    // Appends the text wrapped in double quotes.
    append_debug_quoted(out, text);
    EXPECT_EQ(out, expected);
  }
  EXPECT_EQ(debug_text(string_expr("a\"b\nc")), "StringLit(\"a\\\"b\\nc\")");
}

// Surrogates and U+10FFFF are escaped, while the space, the tilde and U+FFFD stay literal, so
// ill-formed input shows up as a visible replacement character.
TEST(DebugText, EscapeListCoversSurrogatesAndKeepsPrintables) {
  EXPECT_TRUE(debug_escape_code_point(0xD800));  // Cs
  EXPECT_TRUE(debug_escape_code_point(0x10FFFF));
  EXPECT_FALSE(debug_escape_code_point(U' '));
  EXPECT_FALSE(debug_escape_code_point(U'~'));
  EXPECT_FALSE(debug_escape_code_point(0xFFFD));
}

// A copied Statement must clone every boxed child. After the copy's filter column and its CTE's
// limit are edited, the original still holds a and no limit, and the boxed pointers differ.
TEST(SyntaxTree, CopyIsEqualAndSharesNothing) {
  S::Select s = select_from("t", {select_item(column_expr("a"), "x")});
  s.filter = binop_expr(column_expr("a"), BinOperator::And, Expr::InList{column_expr("b"), {number_expr(1), string_expr("s")}, false});
  s.ctes.push_back(CteClause{"c", Statement(select_from("u", {SelectItem::AllColumns{}}))});
  const Statement original(std::move(s));
  Statement copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(debug_text(copy), debug_text(original));

  // The copy is edited through mutable access two levels down, in the filter and in a nested CTE
  // query.
  auto& filter = std::get<Expr::BinOp>(copy.as<S::Select>().filter->node);
  filter.left->as<Expr::Column>().name = "changed";
  copy.as<S::Select>().ctes[0].query->as<S::Select>().limit = 1;
  EXPECT_NE(copy, original);
  const auto& orig_filter = original.as<S::Select>().filter->as<Expr::BinOp>();
  EXPECT_EQ(orig_filter.left->as<Expr::Column>().name, "a");
  EXPECT_FALSE(original.as<S::Select>().ctes[0].query->as<S::Select>().limit.has_value());
  // Distinct addresses show that the left operand was cloned rather than shared.
  EXPECT_NE(orig_filter.left.get(), filter.left.get());
}

// Type words match regardless of ASCII case, with several words per type, so INT and BIGINT both
// give Integer. A size suffix such as VARCHAR(20), an empty word, an unknown word, or a word with
// a non-ASCII letter gives nullopt.
TEST(SyntaxTree, SqlTypeWordsMatchIgnoringCase) {
  const std::pair<std::string_view, std::optional<SqlType>> cases[] = {
      {"int", SqlType::Integer},  {"BIGINT", SqlType::Integer}, {"Double", SqlType::Real},
      {"float", SqlType::Real},   {"varchar", SqlType::Text},   {"STRING", SqlType::Text},
      {"bool", SqlType::Boolean}, {"bytes", SqlType::Blob},     {"json", SqlType::Json},
      {"money", std::nullopt},    {"VARCHAR(20)", std::nullopt}, {"", std::nullopt},
      {"ınt", std::nullopt},
  };
  for (const auto& [word, type] : cases) EXPECT_EQ(sql_type_from_str_name(word), type) << word;
}

// Destroying trees far deeper than any stack could recurse over must not
// overflow it: each shape of child (boxed, list element, pair, optional, nested
// statement) is chained 200000 levels deep.
TEST(SyntaxTree, DestroysVeryDeepTreesWithoutRecursion) {
  // Each block's closing brace destroys its chain; a destructor that recursed once per level would
  // exhaust the stack long before this depth.
  constexpr int kDepth = 200'000;
  {
    Expr e = number_expr(1);
    // Chains through a boxed child: each BinOp holds the previous tree as its left operand.
    for (int i = 0; i < kDepth; ++i) e = binop_expr(std::move(e), BinOperator::Add, number_expr(1));
  }
  {
    Expr e = number_expr(1);
    // Chains through a single-child variant.
    for (int i = 0; i < kDepth; ++i) e = Expr::Not{std::move(e)};
  }
  {
    Expr e = number_expr(1);
    for (int i = 0; i < kDepth; ++i) {
      Expr::Function f{"f", {}};
      // Chains through a list element; moving e avoids copying the whole tree at each level.
      f.args.push_back(std::move(e));
      e = std::move(f);
    }
  }
  {
    Expr e = number_expr(1);
    for (int i = 0; i < kDepth; ++i) {
      Expr::Case c;
      // Chains through the first half of a pair in when_clauses, with a boxed else clause at every
      // level as well.
      c.when_clauses.push_back({std::move(e), number_expr(2)});
      c.else_clause = Box<Expr>(number_expr(3));
      e = std::move(c);
    }
  }
  {
    Expr e = number_expr(1);
    for (int i = 0; i < kDepth; ++i) {
      Expr::WindowFunction w{"w", {}, {}, {}};
      w.order_by.push_back({std::move(e), OrderDirection::Asc});  // (a braced list would copy)
      e = std::move(w);
    }
  }
  {
    Statement s = S::ShowTables{};
    // Chains through nested statements inside Explain.
    for (int i = 0; i < kDepth; ++i) s = S::Explain{std::move(s)};
  }
  {
    Statement s = select_from("t", {});
    for (int i = 0; i < kDepth; ++i) {
      S::Select outer = select_from("", {});
      // Chains through a subquery in FROM.
      outer.from = TableRef::Subquery{std::move(s), "q"};
      s = std::move(outer);
    }
  }
  {
    Statement s = select_from("t", {});
    for (int i = 0; i < kDepth; ++i) {
      S::Select outer = select_from("t", {});
      outer.ctes.push_back(CteClause{"c", std::move(s)});
      // Each level adds two links: a CTE query inside a Select, and that Select as the right side
      // of a SetOp.
      s = S::SetOp{SetOpType::Union, Statement(S::Begin{}), Statement(std::move(outer))};
    }
  }
  // Reaching this line without a crash is the actual check; SUCCEED only records it.
  SUCCEED();
}

}  // namespace
}  // namespace nimbrook::sql
