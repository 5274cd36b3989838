#include "sql/eval/eval_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "small_stack.h"
#include "sql/eval/like.h"
#include "sql/eval/sql_json.h"
#include "sql/parser/parser.h"
#include "util/json_writer.h"

namespace nimbrook::sql {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Hand-built expression trees ----

Expr col(std::string name) { return Expr::column(std::move(name)); }
Expr str(std::string s) { return Expr::string_lit(std::move(s)); }
Expr num(double x) { return Expr::number(x); }
Expr boolean(bool b) { return Expr::boolean(b); }
Expr null() { return Expr::null(); }
Expr bin(Expr l, BinOperator op, Expr r) { return Expr::binop(std::move(l), op, std::move(r)); }
Expr neg(Expr e) { return bin(num(0.0), BinOperator::Sub, std::move(e)); }  // unary minus
Expr not_(Expr e) { return Expr::Not{std::move(e)}; }
Expr field(std::string column, std::vector<std::string> path) {
  return Expr::FieldAccess{std::move(column), std::move(path)};
}
Expr fn(std::string name, std::vector<Expr> args = {}) {
  return Expr::Function{std::move(name), std::move(args)};
}
// A call that fails when evaluated: an unknown function name fails before
// any argument is evaluated.
Expr boom() { return fn("no_such_function_here"); }
Expr is_null(Expr e, bool negated = false) { return Expr::IsNull{std::move(e), negated}; }
Expr between(Expr e, Expr lo, Expr hi, bool negated = false) {
  return Expr::Between{std::move(e), std::move(lo), std::move(hi), negated};
}
Expr in_list(Expr e, std::vector<Expr> list, bool negated = false) {
  return Expr::InList{std::move(e), std::move(list), negated};
}
Expr case_(std::optional<Expr> operand, std::vector<WhenClause> whens, std::optional<Expr> else_) {
  Expr::Case c;
  if (operand) c.operand = Box<Expr>(std::move(*operand));
  c.when_clauses = std::move(whens);
  if (else_) c.else_clause = Box<Expr>(std::move(*else_));
  return c;
}
Expr cast(Expr e, std::string type) { return Expr::Cast{std::move(e), std::move(type)}; }

using Op = BinOperator;

SqlValue N(double x) { return SqlValue::number(x); }
SqlValue T(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue B(bool b) { return SqlValue::boolean(b); }
const SqlValue kNull;

// Same kind and payload; numbers compare with NaN equal to NaN and -0.0
// distinct from 0.0.
bool same_value(const SqlValue& a, const SqlValue& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.as_number();
    const double y = b.as_number();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

struct Case {
  std::string what;
  Expr expr;
  SqlValue want;
};

void check_all(const std::vector<Case>& cases, std::string_view doc = R"({"x":1})",
               std::string_view pk = "k1") {
  for (const Case& c : cases) {
    EvalContext ctx(pk, doc);
    Result<SqlValue> got = ctx.eval(c.expr);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
    EXPECT_TRUE(same_value(*got, c.want))
        << c.what << ": got " << debug_string(*got) << ", want " << debug_string(c.want);
  }
}

TEST(Eval, ComparisonsNeverGiveNull) {
  check_all({
      {"'10' < 9", bin(str("10"), Op::Lt, num(9)), B(false)},
      {"'10' < '9'", bin(str("10"), Op::Lt, str("9")), B(true)},
      {"'10' > 9", bin(str("10"), Op::Gt, num(9)), B(true)},
      {"'10' = 10", bin(str("10"), Op::Eq, num(10)), B(true)},
      {"NULL = NULL", bin(null(), Op::Eq, null()), B(true)},
      {"NULL <> NULL", bin(null(), Op::NotEq, null()), B(false)},
      {"NULL = 1", bin(null(), Op::Eq, num(1)), B(false)},
      {"NULL <> 1", bin(null(), Op::NotEq, num(1)), B(false)},
      {"NULL <= NULL", bin(null(), Op::LtEq, null()), B(true)},
      {"TRUE = 1", bin(boolean(true), Op::Eq, num(1)), B(false)},
      {"TRUE > FALSE", bin(boolean(true), Op::Gt, boolean(false)), B(true)},
      {"TRUE > 0", bin(boolean(true), Op::Gt, num(0)), B(false)},
      {"'abc' = 5", bin(str("abc"), Op::Eq, num(5)), B(false)},
      {"'abc' <> 5", bin(str("abc"), Op::NotEq, num(5)), B(false)},
      {"NaN = NaN", bin(num(kNaN), Op::Eq, num(kNaN)), B(false)},
      {"NaN <> 1", bin(num(kNaN), Op::NotEq, num(1)), B(false)},
      {"1 <> 2", bin(num(1), Op::NotEq, num(2)), B(true)},
      {"2 >= 2", bin(num(2), Op::GtEq, num(2)), B(true)},
      {"-0.0 = 0", bin(num(-0.0), Op::Eq, num(0)), B(true)},
  });
}

TEST(Eval, ArithmeticUsesTheNumericViewAndRefusesZeroDivisors) {
  check_all({
      {"7 % 3", bin(num(7), Op::Mod, num(3)), N(1)},
      {"-7 % 3", bin(neg(num(7)), Op::Mod, num(3)), N(-1)},
      {"7 % -3", bin(num(7), Op::Mod, neg(num(3))), N(1)},
      {"5.5 % 2", bin(num(5.5), Op::Mod, num(2)), N(1.5)},
      {"1 / 0", bin(num(1), Op::Div, num(0)), kNull},
      {"1 % 0", bin(num(1), Op::Mod, num(0)), kNull},
      {"1 / -0.0", bin(num(1), Op::Div, num(-0.0)), kNull},
      {"1 / '0'", bin(num(1), Op::Div, str("0")), kNull},
      {"1 / NaN", bin(num(1), Op::Div, num(kNaN)), N(kNaN)},
      {"1 % NaN", bin(num(1), Op::Mod, num(kNaN)), N(kNaN)},
      {"7 / 2", bin(num(7), Op::Div, num(2)), N(3.5)},
      {"'5' + 1", bin(str("5"), Op::Add, num(1)), N(6)},
      {"TRUE + TRUE", bin(boolean(true), Op::Add, boolean(true)), N(2)},
      {"'x' + 1", bin(str("x"), Op::Add, num(1)), kNull},
      {"NULL * 2", bin(null(), Op::Mul, num(2)), kNull},
      {"'1e400' * 1", bin(str("1e400"), Op::Mul, num(1)), N(kInf)},
      {"-x on the row", neg(col("x")), N(-1)},
      {"0.1 + 0.2", bin(num(0.1), Op::Add, num(0.2)), N(0.1 + 0.2)},
      {"3 * 4 - 2", bin(bin(num(3), Op::Mul, num(4)), Op::Sub, num(2)), N(10)},
  });
}

TEST(Eval, LogicUsesTruthinessAndShortCircuits) {
  check_all({
      {"NOT NULL", not_(null()), B(true)},
      {"NOT ''", not_(str("")), B(true)},
      {"NOT 'a'", not_(str("a")), B(false)},
      {"NOT 0.0", not_(num(0.0)), B(true)},
      {"NOT NaN", not_(num(kNaN)), B(false)},
      {"1 AND 'a'", bin(num(1), Op::And, str("a")), B(true)},
      {"NULL OR 0", bin(null(), Op::Or, num(0)), B(false)},
      {"'' OR 'x'", bin(str(""), Op::Or, str("x")), B(true)},
      {"NULL AND NULL is false, not NULL", bin(null(), Op::And, null()), B(false)},
      {"FALSE AND <error>", bin(boolean(false), Op::And, boom()), B(false)},
      {"TRUE OR <error>", bin(boolean(true), Op::Or, boom()), B(true)},
  });
}

TEST(Eval, InBetweenAndIsNull) {
  check_all({
      {"NULL IN (NULL)", in_list(null(), {null()}), B(true)},
      {"1 IN (2, '1')", in_list(num(1), {num(2), str("1")}), B(true)},
      {"1 NOT IN (2, 3)", in_list(num(1), {num(2), num(3)}, true), B(true)},
      {"NULL NOT IN (1)", in_list(null(), {num(1)}, true), B(true)},
      {"1 IN (1, <error>) stops at the match", in_list(num(1), {num(1), boom()}), B(true)},
      {"1 IN ()", in_list(num(1), {}), B(false)},
      {"5 BETWEEN 1 AND 'z'", between(num(5), num(1), str("z")), B(false)},
      {"5 NOT BETWEEN 1 AND 'z'", between(num(5), num(1), str("z"), true), B(true)},
      {"'5' BETWEEN 1 AND 'z'", between(str("5"), num(1), str("z")), B(true)},
      {"2 BETWEEN 2 AND 2", between(num(2), num(2), num(2)), B(true)},
      {"NaN BETWEEN -inf AND inf", between(num(kNaN), num(-kInf), num(kInf)), B(false)},
      {"NULL BETWEEN NULL AND NULL", between(null(), null(), null()), B(true)},
      {"missing IS NULL", is_null(col("missing")), B(true)},
      {"x IS NOT NULL", is_null(col("x"), true), B(true)},
      {"'' IS NULL", is_null(str("")), B(false)},
  });
}

TEST(Eval, CaseChoosesOneBranchAndEvaluatesOnlyIt) {
  check_all({
      {"CASE missing WHEN NULL THEN 'n' END",
       case_(col("missing"), {{null(), str("n")}}, std::nullopt), T("n")},
      {"CASE '1' WHEN 1 THEN 'one' END", case_(str("1"), {{num(1), str("one")}}, std::nullopt),
       T("one")},
      {"CASE 3 WHEN 1 THEN 'a' WHEN 3 THEN 'c' ELSE 'e' END",
       case_(num(3), {{num(1), str("a")}, {num(3), str("c")}}, str("e")), T("c")},
      {"CASE 9 WHEN 1 THEN 'a' END", case_(num(9), {{num(1), str("a")}}, std::nullopt), kNull},
      {"CASE 9 WHEN 1 THEN 'a' ELSE 'e' END", case_(num(9), {{num(1), str("a")}}, str("e")),
       T("e")},
      {"searched CASE takes the first truthy WHEN",
       case_(std::nullopt, {{num(0), str("zero")}, {str("x"), str("x")}, {boolean(true), str("t")}},
             std::nullopt),
       T("x")},
      {"an unchosen THEN is never evaluated",
       case_(std::nullopt, {{boolean(false), boom()}, {boolean(true), str("ok")}}, boom()),
       T("ok")},
  });
}

TEST(Eval, CastFollowsTheTargetTable) {
  check_all({
      {"CAST('12abc' AS INT)", cast(str("12abc"), "INT"), kNull},
      {"CAST(' 12' AS INT)", cast(str(" 12"), "INT"), kNull},
      {"CAST('12.9' AS INT)", cast(str("12.9"), "INT"), N(12)},
      {"CAST(-12.9 AS INT)", cast(neg(num(12.9)), "INT"), N(-12)},
      {"CAST(-0.5 AS INTEGER)", cast(num(-0.5), "INTEGER"), N(0)},
      {"CAST(1e300 AS INT) saturates", cast(num(1e300), "INT"), N(9223372036854775807.0)},
      {"CAST(-inf AS INT) saturates", cast(num(-kInf), "INT"), N(-9223372036854775808.0)},
      {"CAST(NaN AS INT)", cast(num(kNaN), "INT"), N(0)},
      {"CAST('nan' AS INT)", cast(str("nan"), "INT"), N(0)},
      {"CAST(TRUE AS INT)", cast(boolean(true), "INT"), N(1)},
      {"CAST(NULL AS INT)", cast(null(), "INT"), kNull},
      {"CAST('2.5' AS REAL)", cast(str("2.5"), "REAL"), N(2.5)},
      {"CAST('x' AS DOUBLE)", cast(str("x"), "DOUBLE"), kNull},
      {"CAST(FALSE AS FLOAT)", cast(boolean(false), "FLOAT"), N(0)},
      {"CAST(3 AS TEXT)", cast(num(3), "TEXT"), T("3")},
      {"CAST(2.5 AS TEXT)", cast(num(2.5), "TEXT"), T("2.5")},
      {"CAST(2^63 AS VARCHAR)", cast(num(9223372036854775808.0), "VARCHAR"),
       T("9223372036854775808")},
      {"CAST(TRUE AS STRING)", cast(boolean(true), "STRING"), T("true")},
      {"CAST('yes' AS BOOLEAN)", cast(str("yes"), "BOOLEAN"), B(false)},
      {"CAST('TRUE' AS BOOL)", cast(str("TRUE"), "BOOL"), B(true)},
      {"CAST('1' AS BOOL)", cast(str("1"), "BOOL"), B(true)},
      {"CAST(' true' AS BOOL)", cast(str(" true"), "BOOL"), B(false)},
      {"CAST(NaN AS BOOL)", cast(num(kNaN), "BOOL"), B(true)},
      {"CAST(-0.0 AS BOOL)", cast(num(-0.0), "BOOL"), B(false)},
  });
}

TEST(Eval, CastToAnUnknownTypeFailsEvenForNull) {
  struct Row {
    Expr expr;
    std::string message;
  };
  const Row rows[] = {
      {cast(null(), "DATE"), "sql execution error: unsupported CAST target type: DATE"},
      {cast(num(1), "BLOB"), "sql execution error: unsupported CAST target type: BLOB"},
      {cast(str("1"), "int"), "sql execution error: unsupported CAST target type: int"},
  };
  for (const Row& r : rows) {
    EvalContext ctx("k", "{}");
    Result<SqlValue> got = ctx.eval(r.expr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::SqlExecution);
    EXPECT_EQ(got.error().to_string(), r.message);
  }
}

TEST(Eval, ErrorsPropagateFromEveryEvaluatedOperand) {
  const Expr exprs[] = {
      bin(boom(), Op::Add, num(1)),
      bin(num(1), Op::Eq, boom()),
      bin(boolean(true), Op::And, boom()),
      bin(boolean(false), Op::Or, boom()),
      not_(boom()),
      is_null(boom()),
      between(num(1), boom(), num(2)),
      in_list(num(1), {num(2), boom()}),
      case_(boom(), {{num(1), str("a")}}, std::nullopt),
      case_(std::nullopt, {{boolean(true), boom()}}, std::nullopt),
      case_(std::nullopt, {{boolean(false), str("a")}}, boom()),
      cast(boom(), "INT"),
  };
  for (const Expr& e : exprs) {
    EvalContext ctx("k", "{}");
    Result<SqlValue> got = ctx.eval(e);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "sql execution error: unknown function: no_such_function_here");
  }
}

TEST(Eval, ColumnsReadPkDocAndDocumentFields) {
  const std::string doc =
      R"({"x":1,"n":5,"s":"hi","A":"upper","o":{"b":1,"a":[true]},"a":{"b":2,"arr":[1,2]},)"
      R"("big":18446744073709551615,"neg":-9223372036854775808,"nul":null,"t":true})";
  check_all(
      {
          {"pk", col("pk"), T("row-1")},
          {"PK in any case", col("Pk"), T("row-1")},
          {"doc is the raw text", col("DOC"), T(doc)},
          {"a number member", col("n"), N(5)},
          {"a string member", col("s"), T("hi")},
          {"keys match case-sensitively", col("a"), T(R"({"arr":[1,2],"b":2})")},
          {"keys match case-sensitively (upper)", col("A"), T("upper")},
          {"an object member is compact text with sorted keys", col("o"),
           T(R"({"a":[true],"b":1})")},
          {"u64 max becomes the nearest float", col("big"), N(18446744073709551615.0)},
          {"i64 min", col("neg"), N(-9223372036854775808.0)},
          {"JSON null", col("nul"), kNull},
          {"a boolean", col("t"), B(true)},
          {"a missing member", col("missing"), kNull},
          {"doc.a.b", field("doc", {"a", "b"}), N(2)},
          {"DOC.a.b", field("DOC", {"a", "b"}), N(2)},
          {"doc.a.arr.0 never indexes an array", field("doc", {"a", "arr", "0"}), kNull},
          {"doc.a.missing", field("doc", {"a", "missing"}), kNull},
          {"doc.x.y steps into a number", field("doc", {"x", "y"}), kNull},
          {"doc with an empty path is the whole document", field("doc", {}),
           T(R"({"A":"upper","a":{"arr":[1,2],"b":2},"big":18446744073709551615,)"
             R"("n":5,"neg":-9223372036854775808,"nul":null,"o":{"a":[true],"b":1},"s":"hi",)"
             R"("t":true,"x":1})")},
          {"t.a for any t but doc", field("t", {"a"}), kNull},
          {"pk.a", field("pk", {"a"}), kNull},
      },
      doc, "row-1");
}

TEST(Eval, DocumentsThatAreNotObjectsStillServePkAndDoc) {
  struct Row {
    std::string doc;
    std::string doc_text;  // what the doc column reads
  };
  const Row rows[] = {
      {"not json", "not json"},
      {"[1,2]", "[1,2]"},
      {"42", "42"},
      {"", ""},
      {"{\"x\":1", "{\"x\":1"},
      {"\xef\xbb\xbf{\"x\":1}", "\xef\xbb\xbf{\"x\":1}"},  // a byte-order mark is refused
      {"{\"x\":\"\xff\"}", "{\"x\":\"\xef\xbf\xbd\"}"},   // invalid UTF-8 reads as U+FFFD
  };
  for (const Row& r : rows) {
    check_all(
        {
            {"x is NULL", col("x"), kNull},
            {"doc.x is NULL", field("doc", {"x"}), kNull},
            {"pk works", bin(col("pk"), Op::Eq, str("k")), B(true)},
            {"doc reads as text", col("doc"), T(r.doc_text)},
        },
        r.doc, "k");
  }
  check_all({{"doc LIKE 'not%'", bin(col("doc"), Op::Like, str("not%")), B(true)}}, "not json",
            "k");
}

TEST(Eval, DocumentIsParsedLazilyAndOnlyForFields) {
  EvalContext ctx("k", R"({"x":1})");
  ASSERT_TRUE(ctx.eval(bin(col("pk"), Op::Eq, col("DOC"))).has_value());
  EXPECT_FALSE(ctx.has_parsed_doc());
  EXPECT_EQ(ctx.eval(col("x")), N(1));
  EXPECT_TRUE(ctx.has_parsed_doc());
  EXPECT_EQ(ctx.eval(field("doc", {"x"})), N(1));

  EvalContext broken("k", "{");
  EXPECT_EQ(broken.eval(field("doc", {})), kNull);
  EXPECT_TRUE(broken.parsed_doc().is_null());
}

TEST(Eval, DuplicateKeysKeepTheLastValue) {
  check_all({{"x", col("x"), N(2)}}, R"({"x":1,"x":2})");
}

TEST(Eval, DocumentsNestedBeyondTheRowReaderLimitReadAsNull) {
  auto nested = [](std::size_t depth) {
    // The object itself is one level: "d" holds depth - 1 nested arrays.
    return R"({"x":1,"d":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  check_all({{"x", col("x"), N(1)}}, nested(kMaxRowJsonDepth), "k");
  check_all({{"x", col("x"), kNull}, {"pk", col("pk"), T("k")}}, nested(kMaxRowJsonDepth + 1), "k");
}

// ---- Through the parser: SELECT <expr> AS v evaluated on one row ----

// The value of `expr_sql` on the row (pk, doc) as the JSON text a result row
// would show, or the error's display text.
std::string eval_sql(const std::string& expr_sql, std::string_view doc = "{}",
                     std::string_view pk = "k") {
  Result<Statement> parsed = parse_sql("SELECT " + expr_sql + " AS v FROM t");
  if (!parsed) return parsed.error().to_string();
  const auto& select = parsed->as<Statement::Select>();
  const auto& item = select.items.at(0).node;
  const Expr& expr = std::get<SelectItem::ExprItem>(item).expr;
  EvalContext ctx(pk, doc);
  Result<SqlValue> v = ctx.eval(expr);
  if (!v) return v.error().to_string();
  return util::write_json(sql_value_to_json(*v), util::JsonLayout::Compact,
                          util::KeyOrder::Sorted);
}

TEST(EvalSql, ParsedExpressionsGiveTheirResultTexts) {
  struct Row {
    std::string expr;
    std::string want;
  };
  const Row rows[] = {
      {"'10' < 9", "false"},
      {"'10' < '9'", "true"},
      {"NULL IN (NULL)", "true"},
      {"NULL = NULL", "true"},
      {"7 % -3", "1.0"},
      {"-7 % 3", "-1.0"},
      {"1 / -0.0", "null"},
      {"1 / 0", "null"},
      {"CAST(' 12' AS INT)", "null"},
      {"CAST(-12.9 AS INT)", "-12.0"},
      {"CAST('12.9' AS int)", "12.0"},
      {"CAST(3 AS TEXT)", R"("3")"},
      {"CAST(NULL AS DATE)", "sql execution error: unsupported CAST target type: DATE"},
      {"'a%' LIKE 'a%%'", "true"},
      {"'ab' LIKE '_'", "false"},
      {"'ABC' ILIKE 'a%'", "true"},
      {"5 BETWEEN 1 AND 'z'", "false"},
      {"5 NOT BETWEEN 1 AND 'z'", "true"},
      {"'5' BETWEEN 1 AND 'z'", "true"},
      {"CASE x WHEN NULL THEN 'n' END", R"("n")"},
      {"-x", "null"},
      {"'5' + 1", "6.0"},
      {"TRUE + TRUE", "2.0"},
      {"10000000000000000 * 1", "1e16"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"FALSE AND no_such_function()", "false"},
      {"no_such_function(1)", "sql execution error: unknown function: no_such_function"},
  };
  for (const Row& r : rows) EXPECT_EQ(eval_sql(r.expr), r.want) << r.expr;
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A run of one operator is evaluated in a loop, left to right, with the same
// short-circuits as a single AND or OR. On a small stack, 5,000 links crash
// the test if evaluation recursed once per link.
TEST(EvalSql, LongRunsOfOneOperatorEvaluateLeftToRightInALoop) {
  const int n = 5000;
  struct Row {
    std::string expr;
    std::string want;
  };
  const Row rows[] = {
      {"0" + repeat(" + 1", n), "5000.0"},
      {"0" + repeat(" - 1", n), "-5000.0"},
      {"1" + repeat(" - 2 + 2", n), "1.0"},
      {"1024" + repeat(" / 2", 10), "1.0"},
      {"2 - 3 - 4", "-5.0"},
      {"x = 1" + repeat(" OR x = 2", n) + " OR x = 3", "true"},
      {"x = 1" + repeat(" OR x = 2", n), "false"},
      {"x = 3" + repeat(" AND x > 2", n), "true"},
      {"x = 3" + repeat(" AND x > 2", n) + " AND x > 3", "false"},
      {"x = 3" + repeat(" OR no_such_function()", n), "true"},
      {"x = 1" + repeat(" AND no_such_function()", n), "false"},
      {"x = 1" + repeat(" OR x = 2", n) + " OR no_such_function()",
       "sql execution error: unknown function: no_such_function"},
      {"x = 1" + repeat(" OR x = 2 AND x = 3", n) + " OR x > 2 AND x < 4", "true"},
  };
  run_on_small_stack([&] {
    for (const Row& r : rows) EXPECT_EQ(eval_sql(r.expr, R"({"x":3})"), r.want) << r.expr.substr(0, 60);
  });
}

// The deepest tree the nesting limit allows: each level stacks OR, AND,
// NOT LIKE, +, * and a unary minus before its parentheses.
TEST(EvalSql, TheDeepestLadderEvaluates) {
  const int levels = kMaxNestingDepth;
  const std::string expr = repeat("0 OR 1 AND 'z' NOT LIKE 1 + 2 * -(", levels) + "1" + repeat(")", levels);
  EXPECT_EQ(eval_sql(expr), "true");
}

TEST(EvalSql, DocumentFieldsThroughTheParser) {
  const std::string doc = R"({"n":5,"a":{"b":2,"arr":[1,2]},"o":{"b":1,"a":[true]}})";
  struct Row {
    std::string expr;
    std::string want;
  };
  const Row rows[] = {
      {"n", "5.0"},
      {"doc.a.b", "2.0"},
      {"doc.a.arr", R"("[1,2]")"},
      {"doc.a.arr.first", "null"},
      {"t.a", "null"},
      {"o", R"("{\"a\":[true],\"b\":1}")"},
      {"pk", R"("row")"},
      {"doc LIKE '{%'", "true"},
      {"n IS NULL", "false"},
      {"missing IS NULL", "true"},
  };
  for (const Row& r : rows) EXPECT_EQ(eval_sql(r.expr, doc, "row"), r.want) << r.expr;
}

// ---- LIKE ----

TEST(Eval, LikeAndIlikeMatchCharacters) {
  check_all({
      {"'abc' LIKE 'a%'", bin(str("abc"), Op::Like, str("a%")), B(true)},
      {"'ABC' LIKE 'a%'", bin(str("ABC"), Op::Like, str("a%")), B(false)},
      {"'ABC' ILIKE 'a%'", bin(str("ABC"), Op::ILike, str("a%")), B(true)},
      {"5 LIKE '5'", bin(num(5), Op::Like, str("5")), B(false)},
      {"5 ILIKE '5'", bin(num(5), Op::ILike, str("5")), B(true)},
      {"2.5 ILIKE '2._'", bin(num(2.5), Op::ILike, str("2._")), B(true)},
      {"TRUE ILIKE 'tr%'", bin(boolean(true), Op::ILike, str("tr%")), B(true)},
      {"NULL ILIKE ''", bin(null(), Op::ILike, str("")), B(true)},
      {"NULL LIKE ''", bin(null(), Op::Like, str("")), B(false)},
      {"'' LIKE '%'", bin(str(""), Op::Like, str("%")), B(true)},
      {"'' LIKE '_'", bin(str(""), Op::Like, str("_")), B(false)},
      {"'ab' LIKE '_'", bin(str("ab"), Op::Like, str("_")), B(false)},
      {"'a%' LIKE 'a%%'", bin(str("a%"), Op::Like, str("a%%")), B(true)},
      {"'héllo' LIKE 'h_llo' (one character, two bytes)",
       bin(str("h\xc3\xa9llo"), Op::Like, str("h_llo")), B(true)},
      {"'ÉCOLE' ILIKE 'é%'", bin(str("\xc3\x89" "COLE"), Op::ILike, str("\xc3\xa9%")), B(true)},
      {"'abcabc' LIKE '%bc%c'", bin(str("abcabc"), Op::Like, str("%bc%c")), B(true)},
      {"'abcabd' LIKE '%bc%c'", bin(str("abcabd"), Op::Like, str("%bc%c")), B(false)},
      {"'mississippi' LIKE 'm%iss%pi'", bin(str("mississippi"), Op::Like, str("m%iss%pi")),
       B(true)},
      {"'abc' LIKE 'abc_'", bin(str("abc"), Op::Like, str("abc_")), B(false)},
      {"'abc' LIKE 'ab'", bin(str("abc"), Op::Like, str("ab")), B(false)},
      {"'abc' LIKE '%%%'", bin(str("abc"), Op::Like, str("%%%")), B(true)},
  });
}

// A memoised recursive matcher, written straight from the definition of
// LIKE, to cross-check the iterative one.
bool reference_like(const std::u32string& t, const std::u32string& p) {
  std::vector<std::vector<int>> memo(t.size() + 1, std::vector<int>(p.size() + 1, -1));
  std::function<bool(std::size_t, std::size_t)> go = [&](std::size_t i, std::size_t j) -> bool {
    int& m = memo[i][j];
    if (m >= 0) return m;
    bool r;
    if (j == p.size()) {
      r = i == t.size();
    } else if (p[j] == U'%') {
      r = go(i, j + 1) || (i < t.size() && go(i + 1, j));
    } else {
      r = i < t.size() && (p[j] == U'_' || p[j] == t[i]) && go(i + 1, j + 1);
    }
    m = r;
    return r;
  };
  return go(0, 0);
}

TEST(Like, IterativeMatcherAgreesWithTheRecursiveDefinition) {
  std::mt19937 rng(12345);
  const std::u32string text_alphabet = U"ab";
  const std::u32string pattern_alphabet = U"ab%_";
  for (int round = 0; round < 20000; ++round) {
    std::u32string t(rng() % 9, U'a');
    for (auto& c : t) c = text_alphabet[rng() % text_alphabet.size()];
    std::u32string p(rng() % 8, U'a');
    for (auto& c : p) c = pattern_alphabet[rng() % pattern_alphabet.size()];
    ASSERT_EQ(like_match_inner(t, 0, p, 0), reference_like(t, p))
        << "round " << round << " pattern length " << p.size();
  }
}

TEST(Like, MatchesFromInnerStartPositions) {
  const std::u32string t = U"xxabc";
  const std::u32string p = U"??a%c";
  EXPECT_TRUE(like_match_inner(t, 2, p, 2));
  EXPECT_FALSE(like_match_inner(t, 1, p, 2));
  EXPECT_TRUE(like_match_inner(t, 5, p, 5));
  EXPECT_FALSE(like_match_inner(t, 4, p, 5));
}

TEST(Like, ManyPercentRunsOnALongTextFinishAtOnce) {
  // 30 "%a" runs: exponential for a backtracking matcher, linear-ish here.
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "%a";
  const std::string text(10000, 'a');
  EXPECT_TRUE(like_match(text, pattern));
  EXPECT_FALSE(like_match(text, pattern + "b"));
  EXPECT_FALSE(like_match(std::string(10000, 'b'), pattern));
  EXPECT_FALSE(ilike_match(text + "B", pattern + "c"));
}

// ---- filter_rows ----

std::vector<VisibleRow> sample_rows() {
  return {
      {"r1", R"({"x":1})"},
      {"r2", R"({"x":null})"},
      {"r3", R"({"y":2})"},
      {"r4", "not json"},
      {"r5", R"({"x":"1"})"},
  };
}

std::vector<std::string> pks(const std::vector<VisibleRow>& rows) {
  std::vector<std::string> out;
  for (const VisibleRow& r : rows) out.push_back(r.pk);
  return out;
}

TEST(FilterRows, KeepsTruthyRowsInInputOrder) {
  struct Row {
    std::string what;
    Expr where;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"x = NULL keeps missing and null", bin(col("x"), Op::Eq, null()), {"r2", "r3", "r4"}},
      {"x <> NULL keeps none", bin(col("x"), Op::NotEq, null()), {}},
      {"x = 1 matches the number and the numeric text", bin(col("x"), Op::Eq, num(1)),
       {"r1", "r5"}},
      {"a bare column is tested for truthiness", col("x"), {"r1", "r5"}},
      {"pk = 'r4' works on a non-JSON document", bin(col("pk"), Op::Eq, str("r4")), {"r4"}},
      {"x IS NULL", is_null(col("x")), {"r2", "r3", "r4"}},
      {"TRUE keeps all", boolean(true), {"r1", "r2", "r3", "r4", "r5"}},
  };
  for (const Row& r : rows) {
    Result<std::vector<VisibleRow>> kept = filter_rows(sample_rows(), r.where);
    ASSERT_TRUE(kept.has_value()) << r.what;
    EXPECT_EQ(pks(*kept), r.want) << r.what;
  }
}

TEST(FilterRows, FirstErrorDropsEveryRow) {
  // Fails only on r3, after r1 and r2 were kept.
  const Expr where = case_(std::nullopt, {{bin(col("pk"), Op::Eq, str("r3")), boom()}},
                           boolean(true));
  Result<std::vector<VisibleRow>> kept = filter_rows(sample_rows(), where);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().to_string(),
            "sql execution error: unknown function: no_such_function_here");
}

// ---- JSON conversion ----

TEST(SqlJson, NumbersBecomeFloatsAndRoundTripAsFloats) {
  struct Row {
    std::string json;
    SqlValue want;
    std::string written;  // sql_value_to_json of the value, written compact
  };
  const Row rows[] = {
      {"5", N(5), "5.0"},
      {"-0", N(-0.0), "-0.0"},
      {"2.5", N(2.5), "2.5"},
      {"1e16", N(1e16), "1e16"},
      {"0.00001", N(1e-5), "0.00001"},
      {"18446744073709551615", N(18446744073709551615.0), "1.8446744073709552e19"},
      {"true", B(true), "true"},
      {"null", kNull, "null"},
      {R"("a\"b")", T("a\"b"), R"("a\"b")"},
      {R"({"b":1,"a":{"d":null,"c":"x"}})", T(R"({"a":{"c":"x","d":null},"b":1})"),
       R"("{\"a\":{\"c\":\"x\",\"d\":null},\"b\":1}")"},
      {"[3, 1.5, \"x\"]", T(R"([3,1.5,"x"])"), R"("[3,1.5,\"x\"]")"},
  };
  for (const Row& r : rows) {
    Result<util::Json> parsed = util::parse_json(r.json, util::DuplicateKeys::KeepLast);
    ASSERT_TRUE(parsed.has_value()) << r.json;
    const SqlValue v = json_value_to_sql(*parsed);
    EXPECT_TRUE(same_value(v, r.want)) << r.json << " gave " << debug_string(v);
    EXPECT_EQ(util::write_json(sql_value_to_json(v), util::JsonLayout::Compact,
                               util::KeyOrder::Sorted),
              r.written)
        << r.json;
  }
}

TEST(SqlJson, NonFiniteNumbersAreWrittenAsNull) {
  for (double x : {kNaN, kInf, -kInf}) {
    EXPECT_TRUE(sql_value_to_json(N(x)).is_null()) << x;
  }
  EXPECT_TRUE(sql_value_to_json(N(3)).is_number_float());
}

TEST(EvalConstExpr, ColumnsReadAnEmptyRow) {
  EXPECT_EQ(*eval_const_expr(Expr::column("pk")), SqlValue::text(""));
  EXPECT_EQ(*eval_const_expr(Expr::column("doc")), SqlValue::text("{}"));
  EXPECT_EQ(*eval_const_expr(Expr::column("a")), SqlValue::null());
  EXPECT_EQ(*eval_const_expr(Expr::binop(Expr::number(0), BinOperator::Sub, Expr::number(3))),
            SqlValue::number(-3));
}

}  // namespace
}  // namespace nimbrook::sql
