/*
 * Tests the row-expression evaluator. Hand-built Expr trees and parsed SQL are evaluated by an
 * EvalContext bound to one primary key and one document text, and the SqlValue that comes back is
 * compared with the expected one. The builder helpers let each case target a single evaluator rule
 * without going through the parser. eval_expr_sql adds the parser and the JSON writer, so it
 * checks the texts a result row would show. Further groups cross-check the LIKE matcher against a
 * memoised recursive definition, check that filter_rows keeps input order and fails as a whole,
 * and check conversion between JSON and SqlValue.
 */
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

// Non-finite operands for the division, comparison, cast and JSON-writing cases. A quiet NaN
// compares false with everything under IEEE rules, itself included.
constexpr double kEvalInf = std::numeric_limits<double>::infinity();
constexpr double kEvalNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Hand-built expression trees ----

Expr col_ref(std::string name) { return Expr::column(std::move(name)); }
Expr str_lit(std::string s) { return Expr::string_lit(std::move(s)); }
Expr num_lit(double x) { return Expr::number(x); }
Expr bool_lit(bool b) { return Expr::boolean(b); }
Expr null_lit() { return Expr::null(); }
Expr bin_op(Expr l, BinOperator op, Expr r) { return Expr::binop(std::move(l), op, std::move(r)); }
// Builds 0 - e because these helpers have no unary node, so neg(num_lit(7)) evaluates 0 - 7 = -7.
// Since 0.0 - 0.0 is +0.0, this helper can never yield -0.0. Cases that need a negative zero use
// num_lit(-0.0) instead.
Expr neg(Expr e) { return bin_op(num_lit(0.0), BinOperator::Sub, std::move(e)); }  // unary minus
Expr not_(Expr e) { return Expr::Not{std::move(e)}; }
// A path of member names under one column. The tests below show it resolves only under doc, in any
// letter case, and only through objects.
Expr field(std::string column, std::vector<std::string> path) {
  return Expr::FieldAccess{std::move(column), std::move(path)};
}
Expr fn_call(std::string name, std::vector<Expr> args = {}) {
  return Expr::Function{std::move(name), std::move(args)};
}
// A call that fails when evaluated: an unknown function name fails before
// any argument is evaluated.
Expr boom() { return fn_call("no_such_function_here"); }
// negated turns the node into IS NOT NULL.
Expr is_null(Expr e, bool negated = false) { return Expr::IsNull{std::move(e), negated}; }
Expr between(Expr e, Expr lo, Expr hi, bool negated = false) {
  return Expr::Between{std::move(e), std::move(lo), std::move(hi), negated};
}
Expr in_list(Expr e, std::vector<Expr> list, bool negated = false) {
  return Expr::InList{std::move(e), std::move(list), negated};
}
// With no operand this is a searched CASE, where each WHEN is tested for truthiness. With an
// operand, each WHEN value is compared with it. The optional parts are boxed only when given, so
// an absent ELSE leaves else_clause empty, and the tests show an unmatched CASE then yields NULL.
Expr case_(std::optional<Expr> operand, std::vector<WhenClause> whens, std::optional<Expr> else_) {
  Expr::Case c;
  if (operand) c.operand = Box<Expr>(std::move(*operand));
  c.when_clauses = std::move(whens);
  if (else_) c.else_clause = Box<Expr>(std::move(*else_));
  return c;
}
// The type name is passed as given. The hand-built CAST to "int" is refused below, while the
// parsed CAST(... AS int) succeeds, so case folding of the name does not happen in eval.
Expr cast(Expr e, std::string type) { return Expr::Cast{std::move(e), std::move(type)}; }

using Op = BinOperator;

SqlValue num_value(double x) { return SqlValue::number(x); }
SqlValue text_value(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue bool_value(bool b) { return SqlValue::boolean(b); }
// A default-constructed SqlValue. The JSON tests show that parsing JSON null gives a value that
// same_value treats as equal to it.
const SqlValue kNullValue;

// Same kind and payload; numbers compare with NaN equal to NaN and -0.0
// distinct from 0.0.
bool same_value(const SqlValue& a, const SqlValue& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.as_number();
    const double y = b.as_number();
    // NaN never equals itself under ==, so without this branch a case expecting NaN could never
    // pass.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    // -0.0 == 0.0 holds, so the sign bit is compared too. This is what lets the CAST(-0.5 AS
    // INTEGER) case insist on +0 and the JSON case insist on -0.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  // Non-numbers, and a number against a non-number, fall back to SqlValue's own equality.
  return a == b;
}

// what is printed with any failure so the case can be found. want is compared with same_value, not
// ==.
struct EvalCase {
  std::string what;
  Expr expr;
  SqlValue want;
};

// The defaults explain results elsewhere: col_ref("x") reads 1 from {"x":1}, which is why "-x on
// the row" expects -1.
void check_all(const std::vector<EvalCase>& cases, std::string_view doc = R"({"x":1})",
               std::string_view pk = "k1") {
  for (const EvalCase& c : cases) {
    // A fresh context per case, so a document parsed for one case is never reused by the next.
    EvalContext ctx(pk, doc);
    Result<SqlValue> got = ctx.eval(c.expr);
    // An ASSERT inside a helper returns only from check_all. The remaining cases in the same list
    // are skipped, while the calling test goes on.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
    EXPECT_TRUE(same_value(*got, c.want))
        << c.what << ": got " << debug_string(*got) << ", want " << debug_string(c.want);
  }
}

// A text compared with a number compares numerically when the text reads as a number: '10' > 9
// holds and '10' < 9 does not. Two texts compare as text, so '10' < '9'. Pairs that cannot be
// compared, such as 'abc' against 5, TRUE against 1, or anything against NaN, give false for every
// operator, <> included. NULL equals only NULL. Every case here yields a boolean.
TEST(Eval, ComparisonsNeverGiveNull) {
  check_all({
      {"'10' < 9", bin_op(str_lit("10"), Op::Lt, num_lit(9)), bool_value(false)},
      {"'10' < '9'", bin_op(str_lit("10"), Op::Lt, str_lit("9")), bool_value(true)},
      {"'10' > 9", bin_op(str_lit("10"), Op::Gt, num_lit(9)), bool_value(true)},
      {"'10' = 10", bin_op(str_lit("10"), Op::Eq, num_lit(10)), bool_value(true)},
      {"NULL = NULL", bin_op(null_lit(), Op::Eq, null_lit()), bool_value(true)},
      {"NULL <> NULL", bin_op(null_lit(), Op::NotEq, null_lit()), bool_value(false)},
      {"NULL = 1", bin_op(null_lit(), Op::Eq, num_lit(1)), bool_value(false)},
      {"NULL <> 1", bin_op(null_lit(), Op::NotEq, num_lit(1)), bool_value(false)},
      {"NULL <= NULL", bin_op(null_lit(), Op::LtEq, null_lit()), bool_value(true)},
      {"TRUE = 1", bin_op(bool_lit(true), Op::Eq, num_lit(1)), bool_value(false)},
      {"TRUE > FALSE", bin_op(bool_lit(true), Op::Gt, bool_lit(false)), bool_value(true)},
      {"TRUE > 0", bin_op(bool_lit(true), Op::Gt, num_lit(0)), bool_value(false)},
      {"'abc' = 5", bin_op(str_lit("abc"), Op::Eq, num_lit(5)), bool_value(false)},
      {"'abc' <> 5", bin_op(str_lit("abc"), Op::NotEq, num_lit(5)), bool_value(false)},
      {"NaN = NaN", bin_op(num_lit(kEvalNaN), Op::Eq, num_lit(kEvalNaN)), bool_value(false)},
      {"NaN <> 1", bin_op(num_lit(kEvalNaN), Op::NotEq, num_lit(1)), bool_value(false)},
      {"1 <> 2", bin_op(num_lit(1), Op::NotEq, num_lit(2)), bool_value(true)},
      {"2 >= 2", bin_op(num_lit(2), Op::GtEq, num_lit(2)), bool_value(true)},
      {"-0.0 = 0", bin_op(num_lit(-0.0), Op::Eq, num_lit(0)), bool_value(true)},
  });
}

// % keeps the sign of the dividend: -7 % 3 = -1 and 7 % -3 = 1. A zero divisor, whether 0, -0.0 or
// the text '0', gives NULL. A NaN divisor is not zero, so it propagates NaN. Operands use their
// numeric view: '5' reads as 5 and TRUE as 1, while 'x' has none and gives NULL. '1e400' overflows
// to infinity rather than to NULL.
TEST(Eval, ArithmeticUsesTheNumericViewAndRefusesZeroDivisors) {
  check_all({
      {"7 % 3", bin_op(num_lit(7), Op::Mod, num_lit(3)), num_value(1)},
      {"-7 % 3", bin_op(neg(num_lit(7)), Op::Mod, num_lit(3)), num_value(-1)},
      {"7 % -3", bin_op(num_lit(7), Op::Mod, neg(num_lit(3))), num_value(1)},
      {"5.5 % 2", bin_op(num_lit(5.5), Op::Mod, num_lit(2)), num_value(1.5)},
      {"1 / 0", bin_op(num_lit(1), Op::Div, num_lit(0)), kNullValue},
      {"1 % 0", bin_op(num_lit(1), Op::Mod, num_lit(0)), kNullValue},
      {"1 / -0.0", bin_op(num_lit(1), Op::Div, num_lit(-0.0)), kNullValue},
      {"1 / '0'", bin_op(num_lit(1), Op::Div, str_lit("0")), kNullValue},
      {"1 / NaN", bin_op(num_lit(1), Op::Div, num_lit(kEvalNaN)), num_value(kEvalNaN)},
      {"1 % NaN", bin_op(num_lit(1), Op::Mod, num_lit(kEvalNaN)), num_value(kEvalNaN)},
      {"7 / 2", bin_op(num_lit(7), Op::Div, num_lit(2)), num_value(3.5)},
      {"'5' + 1", bin_op(str_lit("5"), Op::Add, num_lit(1)), num_value(6)},
      {"TRUE + TRUE", bin_op(bool_lit(true), Op::Add, bool_lit(true)), num_value(2)},
      {"'x' + 1", bin_op(str_lit("x"), Op::Add, num_lit(1)), kNullValue},
      {"NULL * 2", bin_op(null_lit(), Op::Mul, num_lit(2)), kNullValue},
      {"'1e400' * 1", bin_op(str_lit("1e400"), Op::Mul, num_lit(1)), num_value(kEvalInf)},
      {"-x on the row", neg(col_ref("x")), num_value(-1)},
      {"0.1 + 0.2", bin_op(num_lit(0.1), Op::Add, num_lit(0.2)), num_value(0.1 + 0.2)},
      {"3 * 4 - 2", bin_op(bin_op(num_lit(3), Op::Mul, num_lit(4)), Op::Sub, num_lit(2)), num_value(10)},
  });
}

// NULL, '' and 0.0 are falsy, while NaN and any non-empty text are truthy. AND and OR return
// booleans, not operands, and NULL AND NULL is false. The boom() cases prove the right side is
// never evaluated once the left side decides the result.
TEST(Eval, LogicUsesTruthinessAndShortCircuits) {
  check_all({
      {"NOT NULL", not_(null_lit()), bool_value(true)},
      {"NOT ''", not_(str_lit("")), bool_value(true)},
      {"NOT 'a'", not_(str_lit("a")), bool_value(false)},
      {"NOT 0.0", not_(num_lit(0.0)), bool_value(true)},
      {"NOT NaN", not_(num_lit(kEvalNaN)), bool_value(false)},
      {"1 AND 'a'", bin_op(num_lit(1), Op::And, str_lit("a")), bool_value(true)},
      {"NULL OR 0", bin_op(null_lit(), Op::Or, num_lit(0)), bool_value(false)},
      {"'' OR 'x'", bin_op(str_lit(""), Op::Or, str_lit("x")), bool_value(true)},
      {"NULL AND NULL is false, not NULL", bin_op(null_lit(), Op::And, null_lit()), bool_value(false)},
      {"FALSE AND <error>", bin_op(bool_lit(false), Op::And, boom()), bool_value(false)},
      {"TRUE OR <error>", bin_op(bool_lit(true), Op::Or, boom()), bool_value(true)},
  });
}

// IN uses the same equality as =, so NULL IN (NULL) and 1 IN ('1') both hold, and it stops at the
// first match. BETWEEN is two comparisons: 5 <= 'z' cannot be compared and is false, so the whole
// test is false, and NOT BETWEEN negates the whole result. For '5', '5' >= 1 holds numerically and
// '5' <= 'z' holds as text. NULL BETWEEN NULL AND NULL holds because NULL <= NULL does.
TEST(Eval, InBetweenAndIsNull) {
  check_all({
      {"NULL IN (NULL)", in_list(null_lit(), {null_lit()}), bool_value(true)},
      {"1 IN (2, '1')", in_list(num_lit(1), {num_lit(2), str_lit("1")}), bool_value(true)},
      {"1 NOT IN (2, 3)", in_list(num_lit(1), {num_lit(2), num_lit(3)}, true), bool_value(true)},
      {"NULL NOT IN (1)", in_list(null_lit(), {num_lit(1)}, true), bool_value(true)},
      {"1 IN (1, <error>) stops at the match", in_list(num_lit(1), {num_lit(1), boom()}), bool_value(true)},
      {"1 IN ()", in_list(num_lit(1), {}), bool_value(false)},
      {"5 BETWEEN 1 AND 'z'", between(num_lit(5), num_lit(1), str_lit("z")), bool_value(false)},
      {"5 NOT BETWEEN 1 AND 'z'", between(num_lit(5), num_lit(1), str_lit("z"), true), bool_value(true)},
      {"'5' BETWEEN 1 AND 'z'", between(str_lit("5"), num_lit(1), str_lit("z")), bool_value(true)},
      {"2 BETWEEN 2 AND 2", between(num_lit(2), num_lit(2), num_lit(2)), bool_value(true)},
      {"NaN BETWEEN -inf AND inf", between(num_lit(kEvalNaN), num_lit(-kEvalInf), num_lit(kEvalInf)), bool_value(false)},
      {"NULL BETWEEN NULL AND NULL", between(null_lit(), null_lit(), null_lit()), bool_value(true)},
      {"missing IS NULL", is_null(col_ref("missing")), bool_value(true)},
      {"x IS NOT NULL", is_null(col_ref("x"), true), bool_value(true)},
      {"'' IS NULL", is_null(str_lit("")), bool_value(false)},
  });
}

// A simple CASE matches with =, so WHEN NULL matches a missing column and '1' matches 1. The first
// match wins, and no match with no ELSE gives NULL. In the searched form, 0 is falsy, so the
// truthy text 'x' is chosen before TRUE is reached.
TEST(Eval, CaseChoosesOneBranchAndEvaluatesOnlyIt) {
  check_all({
      {"CASE missing WHEN NULL THEN 'n' END",
       case_(col_ref("missing"), {{null_lit(), str_lit("n")}}, std::nullopt), text_value("n")},
      {"CASE '1' WHEN 1 THEN 'one' END", case_(str_lit("1"), {{num_lit(1), str_lit("one")}}, std::nullopt),
       text_value("one")},
      {"CASE 3 WHEN 1 THEN 'a' WHEN 3 THEN 'c' ELSE 'e' END",
       case_(num_lit(3), {{num_lit(1), str_lit("a")}, {num_lit(3), str_lit("c")}}, str_lit("e")), text_value("c")},
      {"CASE 9 WHEN 1 THEN 'a' END", case_(num_lit(9), {{num_lit(1), str_lit("a")}}, std::nullopt), kNullValue},
      {"CASE 9 WHEN 1 THEN 'a' ELSE 'e' END", case_(num_lit(9), {{num_lit(1), str_lit("a")}}, str_lit("e")),
       text_value("e")},
      {"searched CASE takes the first truthy WHEN",
       case_(std::nullopt, {{num_lit(0), str_lit("zero")}, {str_lit("x"), str_lit("x")}, {bool_lit(true), str_lit("t")}},
             std::nullopt),
       text_value("x")},
      {"an unchosen THEN is never evaluated",
       case_(std::nullopt, {{bool_lit(false), boom()}, {bool_lit(true), str_lit("ok")}}, boom()),
       text_value("ok")},
  });
}

// Text casts to INT only when the whole text is numeric, so a leading space or a trailing 'abc'
// gives NULL. Values truncate toward zero: 12.9 gives 12 and -12.9 gives -12. -0.5 gives +0, which
// same_value checks by sign. Out-of-range values saturate at the int64 bounds. NaN, including the
// text 'nan', gives 0. Text conversion prints integers without a fraction, 2^63 exactly. For BOOL,
// 'TRUE' and '1' give true while 'yes' and ' true' give false, and numbers go by truthiness.
TEST(Eval, CastFollowsTheTargetTable) {
  check_all({
      {"CAST('12abc' AS INT)", cast(str_lit("12abc"), "INT"), kNullValue},
      {"CAST(' 12' AS INT)", cast(str_lit(" 12"), "INT"), kNullValue},
      {"CAST('12.9' AS INT)", cast(str_lit("12.9"), "INT"), num_value(12)},
      {"CAST(-12.9 AS INT)", cast(neg(num_lit(12.9)), "INT"), num_value(-12)},
      {"CAST(-0.5 AS INTEGER)", cast(num_lit(-0.5), "INTEGER"), num_value(0)},
      {"CAST(1e300 AS INT) saturates", cast(num_lit(1e300), "INT"), num_value(9223372036854775807.0)},
      {"CAST(-inf AS INT) saturates", cast(num_lit(-kEvalInf), "INT"), num_value(-9223372036854775808.0)},
      {"CAST(NaN AS INT)", cast(num_lit(kEvalNaN), "INT"), num_value(0)},
      {"CAST('nan' AS INT)", cast(str_lit("nan"), "INT"), num_value(0)},
      {"CAST(TRUE AS INT)", cast(bool_lit(true), "INT"), num_value(1)},
      {"CAST(NULL AS INT)", cast(null_lit(), "INT"), kNullValue},
      {"CAST('2.5' AS REAL)", cast(str_lit("2.5"), "REAL"), num_value(2.5)},
      {"CAST('x' AS DOUBLE)", cast(str_lit("x"), "DOUBLE"), kNullValue},
      {"CAST(FALSE AS FLOAT)", cast(bool_lit(false), "FLOAT"), num_value(0)},
      {"CAST(3 AS TEXT)", cast(num_lit(3), "TEXT"), text_value("3")},
      {"CAST(2.5 AS TEXT)", cast(num_lit(2.5), "TEXT"), text_value("2.5")},
      {"CAST(2^63 AS VARCHAR)", cast(num_lit(9223372036854775808.0), "VARCHAR"),
       text_value("9223372036854775808")},
      {"CAST(TRUE AS STRING)", cast(bool_lit(true), "STRING"), text_value("true")},
      {"CAST('yes' AS BOOLEAN)", cast(str_lit("yes"), "BOOLEAN"), bool_value(false)},
      {"CAST('TRUE' AS BOOL)", cast(str_lit("TRUE"), "BOOL"), bool_value(true)},
      {"CAST('1' AS BOOL)", cast(str_lit("1"), "BOOL"), bool_value(true)},
      {"CAST(' true' AS BOOL)", cast(str_lit(" true"), "BOOL"), bool_value(false)},
      {"CAST(NaN AS BOOL)", cast(num_lit(kEvalNaN), "BOOL"), bool_value(true)},
      {"CAST(-0.0 AS BOOL)", cast(num_lit(-0.0), "BOOL"), bool_value(false)},
  });
}

// The target type is checked before the operand's value matters, so even NULL fails. The lowercase
// name "int" is refused here.
TEST(Eval, CastToAnUnknownTypeFailsEvenForNull) {
  struct Row {
    Expr expr;
    std::string message;
  };
  const Row rows[] = {
      {cast(null_lit(), "DATE"), "sql execution error: unsupported CAST target type: DATE"},
      {cast(num_lit(1), "BLOB"), "sql execution error: unsupported CAST target type: BLOB"},
      {cast(str_lit("1"), "int"), "sql execution error: unsupported CAST target type: int"},
  };
  for (const Row& r : rows) {
    EvalContext ctx("k", "{}");
    Result<SqlValue> got = ctx.eval(r.expr);
    ASSERT_FALSE(got.has_value());
    // The error kind is checked as well as the text, so callers can tell an execution error from
    // other failures.
    EXPECT_EQ(got.error().kind(), ErrorKind::SqlExecution);
    EXPECT_EQ(got.error().to_string(), r.message);
  }
}

// One case for each operand that the evaluator must actually evaluate. These include the right
// side of TRUE AND and of FALSE OR, a non-matching IN element, the operand of a simple CASE, and a
// chosen THEN or ELSE. Each must pass the unknown-function error through unchanged.
TEST(Eval, ErrorsPropagateFromEveryEvaluatedOperand) {
  const Expr exprs[] = {
      bin_op(boom(), Op::Add, num_lit(1)),
      bin_op(num_lit(1), Op::Eq, boom()),
      bin_op(bool_lit(true), Op::And, boom()),
      bin_op(bool_lit(false), Op::Or, boom()),
      not_(boom()),
      is_null(boom()),
      between(num_lit(1), boom(), num_lit(2)),
      in_list(num_lit(1), {num_lit(2), boom()}),
      case_(boom(), {{num_lit(1), str_lit("a")}}, std::nullopt),
      case_(std::nullopt, {{bool_lit(true), boom()}}, std::nullopt),
      case_(std::nullopt, {{bool_lit(false), str_lit("a")}}, boom()),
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
  // Covers the int64/uint64 extremes, JSON null, a boolean and both letter cases of the key "a".
  const std::string doc =
      R"({"x":1,"n":5,"s":"hi","A":"upper","o":{"b":1,"a":[true]},"a":{"b":2,"arr":[1,2]},)"
      R"("big":18446744073709551615,"neg":-9223372036854775808,"nul":null,"t":true})";
  // pk and doc match in any letter case, while document keys match exactly, so "a" and "A" are
  // different fields. doc reads as the raw text. An object or array member reads as compact text
  // with sorted keys, but doc with an empty path is the parsed document re-written sorted. A path
  // step into an array, even "0", or into a scalar gives NULL. A FieldAccess on any column other
  // than doc gives NULL.
  check_all(
      {
          {"pk", col_ref("pk"), text_value("row-1")},
          {"PK in any case", col_ref("Pk"), text_value("row-1")},
          {"doc is the raw text", col_ref("DOC"), text_value(doc)},
          {"a number member", col_ref("n"), num_value(5)},
          {"a string member", col_ref("s"), text_value("hi")},
          {"keys match case-sensitively", col_ref("a"), text_value(R"({"arr":[1,2],"b":2})")},
          {"keys match case-sensitively (upper)", col_ref("A"), text_value("upper")},
          {"an object member is compact text with sorted keys", col_ref("o"),
           text_value(R"({"a":[true],"b":1})")},
          {"u64 max becomes the nearest float", col_ref("big"), num_value(18446744073709551615.0)},
          {"i64 min", col_ref("neg"), num_value(-9223372036854775808.0)},
          {"JSON null", col_ref("nul"), kNullValue},
          {"a boolean", col_ref("t"), bool_value(true)},
          {"a missing member", col_ref("missing"), kNullValue},
          {"doc.a.b", field("doc", {"a", "b"}), num_value(2)},
          {"DOC.a.b", field("DOC", {"a", "b"}), num_value(2)},
          {"doc.a.arr.0 never indexes an array", field("doc", {"a", "arr", "0"}), kNullValue},
          {"doc.a.missing", field("doc", {"a", "missing"}), kNullValue},
          {"doc.x.y steps into a number", field("doc", {"x", "y"}), kNullValue},
          {"doc with an empty path is the whole document", field("doc", {}),
           text_value(R"({"A":"upper","a":{"arr":[1,2],"b":2},"big":18446744073709551615,)"
             R"("n":5,"neg":-9223372036854775808,"nul":null,"o":{"a":[true],"b":1},"s":"hi",)"
             R"("t":true,"x":1})")},
          {"t.a for any t but doc", field("t", {"a"}), kNullValue},
          {"pk.a", field("pk", {"a"}), kNullValue},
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
  // Each document runs the same four checks. Field reads fail soft to NULL while pk and doc still
  // work.
  for (const Row& r : rows) {
    check_all(
        {
            {"x is NULL", col_ref("x"), kNullValue},
            {"doc.x is NULL", field("doc", {"x"}), kNullValue},
            {"pk works", bin_op(col_ref("pk"), Op::Eq, str_lit("k")), bool_value(true)},
            {"doc reads as text", col_ref("doc"), text_value(r.doc_text)},
        },
        r.doc, "k");
  }
  // LIKE applies to the doc column's text even when that text is not JSON.
  check_all({{"doc LIKE 'not%'", bin_op(col_ref("doc"), Op::Like, str_lit("not%")), bool_value(true)}}, "not json",
            "k");
}

// Comparing pk with DOC needs no parse. The first plain column read triggers it, and the parsed
// document then serves field paths too.
TEST(Eval, DocumentIsParsedLazilyAndOnlyForFields) {
  EvalContext ctx("k", R"({"x":1})");
  ASSERT_TRUE(ctx.eval(bin_op(col_ref("pk"), Op::Eq, col_ref("DOC"))).has_value());
  EXPECT_FALSE(ctx.has_parsed_doc());
  EXPECT_EQ(ctx.eval(col_ref("x")), num_value(1));
  EXPECT_TRUE(ctx.has_parsed_doc());
  EXPECT_EQ(ctx.eval(field("doc", {"x"})), num_value(1));

  // For a document that does not parse, an empty doc path gives NULL rather than text, and the
  // parsed form is JSON null.
  EvalContext broken("k", "{");
  EXPECT_EQ(broken.eval(field("doc", {})), kNullValue);
  EXPECT_TRUE(broken.parsed_doc().is_null());
}

TEST(Eval, DuplicateKeysKeepTheLastValue) {
  // Also the default of the reader used here: no error for the repeated key.
  check_all({{"x", col_ref("x"), num_value(2)}}, R"({"x":1,"x":2})");
}

// A document the JSON reader refuses only for bounds of its own is JSON all
// the same: its fields read as those of the object it is, with or without a
// field plan, while a text that is not JSON reads as null.
TEST(Eval, DocumentsTheReaderRefusesForItsOwnBoundsReadAsTheObjectsTheyAre) {
  // For depth 3 this builds {"x":1,"d":[[]]}. The braces count as one level and the two brackets
  // as the other two.
  const auto nested = [](std::size_t depth) {
    // The object itself is one level: "d" holds depth - 1 nested arrays.
    return R"({"x":1,"d":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // 50,000 nested arrays, far past any depth bound, to show that member x is still found beside
  // them.
  const std::string far = std::string(50000, '[') + std::string(50000, ']');
  struct Case {
    std::string doc;
    Expr expr;
    SqlValue want;
  };
  // Past the depth bound, x and pk still read, and d reads back as its own text. Numbers beyond
  // double range read as plus or minus infinity. A member object in such a document reads as the
  // text it has in the document, so -1e999 and the escape are kept as written. A top-level array
  // and a truncated object are not objects and read NULL.
  const std::vector<Case> cases = {
      {nested(kMaxRowJsonDepth), col_ref("x"), num_value(1)},
      {nested(kMaxRowJsonDepth + 1), col_ref("x"), num_value(1)},
      {nested(kMaxRowJsonDepth + 1), col_ref("pk"), text_value("k")},
      {R"({"x":2,"d":)" + far + "}", col_ref("x"), num_value(2)},
      {R"({"x":2,"d":)" + far + "}", col_ref("d"), text_value(far)},
      {R"({"x":3,"big":1E400,"o":{"n":-1e999,"s":"a\ud800"}})", col_ref("x"), num_value(3)},
      {R"({"x":3,"big":1E400,"o":{"n":-1e999,"s":"a\ud800"}})", col_ref("big"), num_value(kEvalInf)},
      {R"({"x":3,"big":1E400,"o":{"n":-1e999,"s":"a\ud800"}})", field("doc", {"o", "n"}),
       num_value(-kEvalInf)},
      {R"({"x":3,"big":1E400,"o":{"n":-1e999,"s":"a\ud800"}})", field("doc", {"o", "s"}),
       text_value("a\xef\xbf\xbd")},
      {R"({"x":3,"big":1E400,"o":{"n":-1e999,"s":"a\ud800"}})", col_ref("o"),
       text_value(R"({"n":-1e999,"s":"a\ud800"})")},
      {R"({"x":3,"big":1E400,"o":{"n":-1e999,"s":"a\ud800"}})", field("doc", {"o", "s", "t"}),
       kNullValue},
      // A lone surrogate in a key is no U+FFFD: no field of that name.
      {R"({"\udc00":4,"x":1E400})", col_ref("\xef\xbf\xbd"), kNullValue},
      {R"([1E400,{"x":5}])", col_ref("x"), kNullValue},
      {R"({"x":1E400)", col_ref("x"), kNullValue},
  };
  for (const Case& c : cases) {
    // Only the first 60 characters, since some documents here are 100,000 characters long.
    SCOPED_TRACE(c.doc.substr(0, 60));
    EvalContext plain("k", c.doc);
    // A FieldPlan is derived from the expression alone. The loop checks that a planned context and
    // a plain one agree on every case.
    const FieldPlan plan(c.expr);
    EvalContext planned("k", c.doc, &plan);
    for (EvalContext* ctx : {&plain, &planned}) {
      Result<SqlValue> got = ctx->eval(c.expr);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_TRUE(same_value(*got, c.want)) << "got " << debug_string(*got) << ", want "
                                            << debug_string(c.want);
    }
  }
}

// ---- Through the parser: SELECT <expr> AS v evaluated on one row ----

// The value of `expr_sql` on the row (pk, doc) as the JSON text a result row
// would show, or the error's display text.
std::string eval_expr_sql(const std::string& expr_sql, std::string_view doc = "{}",
                     std::string_view pk = "k") {
  // Wrapping the expression in a SELECT lets the real parser build the tree. The first select item
  // is then evaluated against one row.
  Result<Statement> parsed = parse_sql("SELECT " + expr_sql + " AS v FROM t");
  // Parse errors come back as their display text too, so a row's expected text may be an error
  // message.
  if (!parsed) return parsed.error().to_string();
  const auto& select = parsed->as<Statement::Select>();
  const auto& item = select.items.at(0).node;
  const Expr& expr = std::get<SelectItem::ExprItem>(item).expr;
  EvalContext ctx(pk, doc);
  Result<SqlValue> v = ctx.eval(expr);
  if (!v) return v.error().to_string();
  // Compact layout with sorted keys, the same writer settings used for result rows. Numbers come
  // out as floats such as 5.0.
  return util::write_json(sql_value_to_json(*v), util::JsonLayout::Compact,
                          util::KeyOrder::Sorted);
}

// Mirrors the hand-built cases through the parser. Here CAST(... AS int) in lowercase is accepted,
// -x on {} is null because a missing x is NULL, and 1e16 is written in exponent form.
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
  for (const Row& r : rows) EXPECT_EQ(eval_expr_sql(r.expr), r.want) << r.expr;
}

// n copies of piece; an n of zero or less gives an empty string.
std::string repeat_piece(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A run of one operator is evaluated in a loop, left to right, with the same
// short-circuits as a single AND or OR. On a small stack, 5,000 links crash
// the test if evaluation recursed once per link.
TEST(EvalSql, LongRunsOfOneOperatorEvaluateLeftToRightInALoop) {
  // Worked values: each " - 2 + 2" link leaves 1 unchanged, 1024 halved ten times is 1, and 2 - 3
  // - 4 = -5 shows left association. With x = 3, the 5,000 OR links that reach "x = 3" end true,
  // and the ones that never reach it end false. The unknown function is skipped after a true OR or
  // a false AND, but it is reached when every earlier OR link is false. In the last row AND binds
  // tighter than OR: each x = 2 AND x = 3 is false, and x > 2 AND x < 4 is true.
  const int n = 5000;
  struct Row {
    std::string expr;
    std::string want;
  };
  const Row rows[] = {
      {"0" + repeat_piece(" + 1", n), "5000.0"},
      {"0" + repeat_piece(" - 1", n), "-5000.0"},
      {"1" + repeat_piece(" - 2 + 2", n), "1.0"},
      {"1024" + repeat_piece(" / 2", 10), "1.0"},
      {"2 - 3 - 4", "-5.0"},
      {"x = 1" + repeat_piece(" OR x = 2", n) + " OR x = 3", "true"},
      {"x = 1" + repeat_piece(" OR x = 2", n), "false"},
      {"x = 3" + repeat_piece(" AND x > 2", n), "true"},
      {"x = 3" + repeat_piece(" AND x > 2", n) + " AND x > 3", "false"},
      {"x = 3" + repeat_piece(" OR no_such_function()", n), "true"},
      {"x = 1" + repeat_piece(" AND no_such_function()", n), "false"},
      {"x = 1" + repeat_piece(" OR x = 2", n) + " OR no_such_function()",
       "sql execution error: unknown function: no_such_function"},
      {"x = 1" + repeat_piece(" OR x = 2 AND x = 3", n) + " OR x > 2 AND x < 4", "true"},
  };
  // run_on_small_stack, from small_stack.h, runs the checks inside its callable, so deep recursion
  // in parsing or evaluation would show up as a crash.
  run_on_small_stack([&] {
    for (const Row& r : rows) EXPECT_EQ(eval_expr_sql(r.expr, R"({"x":3})"), r.want) << r.expr.substr(0, 60);
  });
}

// The deepest tree the nesting limit allows: each level stacks OR, AND,
// NOT LIKE, +, * and a unary minus before its parentheses.
TEST(EvalSql, TheDeepestLadderEvaluates) {
  // AND binds tighter than OR, so each level reads 0 OR (1 AND (... NOT LIKE ...)). The expected
  // true means every NOT LIKE level comes out truthy.
  const int levels = kMaxNestingDepth;
  const std::string expr = repeat_piece("0 OR 1 AND 'z' NOT LIKE 1 + 2 * -(", levels) + "1" + repeat_piece(")", levels);
  EXPECT_EQ(eval_expr_sql(expr), "true");
}

// An array member comes back as its compact text, quoted as a JSON string. A name step into that
// array gives null.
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
  for (const Row& r : rows) EXPECT_EQ(eval_expr_sql(r.expr, doc, "row"), r.want) << r.expr;
}

// ---- LIKE ----

TEST(Eval, LikeAndIlikeMatchCharacters) {
  // LIKE needs text: 5 LIKE '5' is false, and so is NULL LIKE ''. ILIKE reads numbers, booleans
  // and NULL as text, so 2.5 matches '2._', TRUE matches 'tr%', and NULL matches ''. _ matches one
  // character, not one byte, and case folding also covers non-ASCII letters. There is no escape
  // character, so 'a%%' matches 'a%' with both % matching.
  check_all({
      {"'abc' LIKE 'a%'", bin_op(str_lit("abc"), Op::Like, str_lit("a%")), bool_value(true)},
      {"'ABC' LIKE 'a%'", bin_op(str_lit("ABC"), Op::Like, str_lit("a%")), bool_value(false)},
      {"'ABC' ILIKE 'a%'", bin_op(str_lit("ABC"), Op::ILike, str_lit("a%")), bool_value(true)},
      {"5 LIKE '5'", bin_op(num_lit(5), Op::Like, str_lit("5")), bool_value(false)},
      {"5 ILIKE '5'", bin_op(num_lit(5), Op::ILike, str_lit("5")), bool_value(true)},
      {"2.5 ILIKE '2._'", bin_op(num_lit(2.5), Op::ILike, str_lit("2._")), bool_value(true)},
      {"TRUE ILIKE 'tr%'", bin_op(bool_lit(true), Op::ILike, str_lit("tr%")), bool_value(true)},
      {"NULL ILIKE ''", bin_op(null_lit(), Op::ILike, str_lit("")), bool_value(true)},
      {"NULL LIKE ''", bin_op(null_lit(), Op::Like, str_lit("")), bool_value(false)},
      {"'' LIKE '%'", bin_op(str_lit(""), Op::Like, str_lit("%")), bool_value(true)},
      {"'' LIKE '_'", bin_op(str_lit(""), Op::Like, str_lit("_")), bool_value(false)},
      {"'ab' LIKE '_'", bin_op(str_lit("ab"), Op::Like, str_lit("_")), bool_value(false)},
      {"'a%' LIKE 'a%%'", bin_op(str_lit("a%"), Op::Like, str_lit("a%%")), bool_value(true)},
      {"'héllo' LIKE 'h_llo' (one character, two bytes)",
       bin_op(str_lit("h\xc3\xa9llo"), Op::Like, str_lit("h_llo")), bool_value(true)},
      {"'ÉCOLE' ILIKE 'é%'", bin_op(str_lit("\xc3\x89" "COLE"), Op::ILike, str_lit("\xc3\xa9%")), bool_value(true)},
      {"'abcabc' LIKE '%bc%c'", bin_op(str_lit("abcabc"), Op::Like, str_lit("%bc%c")), bool_value(true)},
      {"'abcabd' LIKE '%bc%c'", bin_op(str_lit("abcabd"), Op::Like, str_lit("%bc%c")), bool_value(false)},
      {"'mississippi' LIKE 'm%iss%pi'", bin_op(str_lit("mississippi"), Op::Like, str_lit("m%iss%pi")),
       bool_value(true)},
      {"'abc' LIKE 'abc_'", bin_op(str_lit("abc"), Op::Like, str_lit("abc_")), bool_value(false)},
      {"'abc' LIKE 'ab'", bin_op(str_lit("abc"), Op::Like, str_lit("ab")), bool_value(false)},
      {"'abc' LIKE '%%%'", bin_op(str_lit("abc"), Op::Like, str_lit("%%%")), bool_value(true)},
  });
}

// A memoised recursive matcher, written straight from the definition of
// LIKE, to cross-check the iterative one.
bool reference_like(const std::u32string& t, const std::u32string& p) {
  // -1 marks an unvisited state (i, j), 0 or 1 a result. This caps the work at (|t|+1)(|p|+1)
  // states.
  std::vector<std::vector<int>> memo(t.size() + 1, std::vector<int>(p.size() + 1, -1));
  std::function<bool(std::size_t, std::size_t)> go = [&](std::size_t i, std::size_t j) -> bool {
    int& m = memo[i][j];
    if (m >= 0) return m;
    bool r;
    if (j == p.size()) {
      r = i == t.size();
    } else if (p[j] == U'%') {
      // % first tries matching nothing; otherwise it consumes one text character and stays at the
      // same pattern position.
      r = go(i, j + 1) || (i < t.size() && go(i + 1, j));
    } else {
      // _ matches any one character, and any other pattern character only itself.
      r = i < t.size() && (p[j] == U'_' || p[j] == t[i]) && go(i + 1, j + 1);
    }
    m = r;
    return r;
  };
  return go(0, 0);
}

TEST(Like, IterativeMatcherAgreesWithTheRecursiveDefinition) {
  // A fixed seed makes a failure reproducible from the printed round number. The two-letter
  // alphabet makes both matches and mismatches frequent.
  std::mt19937 rng(12345);
  const std::u32string text_alphabet = U"ab";
  const std::u32string pattern_alphabet = U"ab%_";
  for (int round = 0; round < 20000; ++round) {
    // Texts of length 0 to 8 and patterns of length 0 to 7, so empty inputs are covered.
    std::u32string t(rng() % 9, U'a');
    for (auto& c : t) c = text_alphabet[rng() % text_alphabet.size()];
    std::u32string p(rng() % 8, U'a');
    for (auto& c : p) c = pattern_alphabet[rng() % pattern_alphabet.size()];
    // Starting both indexes at 0 matches the whole strings, the same question reference_like
    // answers.
    ASSERT_EQ(like_match_inner(t, 0, p, 0), reference_like(t, p))
        << "round " << round << " pattern length " << p.size();
  }
}

TEST(Like, MatchesFromInnerStartPositions) {
  const std::u32string t = U"xxabc";
  const std::u32string p = U"??a%c";
  EXPECT_TRUE(like_match_inner(t, 2, p, 2));
  EXPECT_FALSE(like_match_inner(t, 1, p, 2));
  // At the ends both the text and the pattern are empty, which matches. A leftover "c" against an
  // empty pattern does not.
  EXPECT_TRUE(like_match_inner(t, 5, p, 5));
  EXPECT_FALSE(like_match_inner(t, 4, p, 5));
}

TEST(Like, ManyPercentRunsOnALongTextFinishAtOnce) {
  // 30 "%a" runs: exponential for a backtracking matcher, linear-ish here.
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "%a";
  // 30 %a runs over 10,000 characters. A failing match must give up quickly rather than try every
  // split.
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

std::vector<std::string> pks_of_rows(const std::vector<VisibleRow>& rows) {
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
  // x = NULL keeps r2, r3 and r4, because a missing field and a non-JSON document both read x as
  // NULL, and NULL = NULL holds. r5 matches 1 through its numeric text, and both 1 and "1" are
  // truthy.
  const Row rows[] = {
      {"x = NULL keeps missing and null", bin_op(col_ref("x"), Op::Eq, null_lit()), {"r2", "r3", "r4"}},
      {"x <> NULL keeps none", bin_op(col_ref("x"), Op::NotEq, null_lit()), {}},
      {"x = 1 matches the number and the numeric text", bin_op(col_ref("x"), Op::Eq, num_lit(1)),
       {"r1", "r5"}},
      {"a bare column is tested for truthiness", col_ref("x"), {"r1", "r5"}},
      {"pk = 'r4' works on a non-JSON document", bin_op(col_ref("pk"), Op::Eq, str_lit("r4")), {"r4"}},
      {"x IS NULL", is_null(col_ref("x")), {"r2", "r3", "r4"}},
      {"TRUE keeps all", bool_lit(true), {"r1", "r2", "r3", "r4", "r5"}},
  };
  for (const Row& r : rows) {
    Result<std::vector<VisibleRow>> kept = filter_rows(sample_rows(), r.where);
    ASSERT_TRUE(kept.has_value()) << r.what;
    EXPECT_EQ(pks_of_rows(*kept), r.want) << r.what;
  }
}

TEST(FilterRows, FirstErrorDropsEveryRow) {
  // Fails only on r3, after r1 and r2 were kept.
  const Expr where = case_(std::nullopt, {{bin_op(col_ref("pk"), Op::Eq, str_lit("r3")), boom()}},
                           bool_lit(true));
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
  // Every JSON number becomes a float, so 5 is written back as 5.0. -0 keeps its sign. uint64 max
  // rounds to the nearest double. Objects and arrays become compact sorted text, which is written
  // back as an escaped JSON string.
  const Row rows[] = {
      {"5", num_value(5), "5.0"},
      {"-0", num_value(-0.0), "-0.0"},
      {"2.5", num_value(2.5), "2.5"},
      {"1e16", num_value(1e16), "1e16"},
      {"0.00001", num_value(1e-5), "0.00001"},
      {"18446744073709551615", num_value(18446744073709551615.0), "1.8446744073709552e19"},
      {"true", bool_value(true), "true"},
      {"null", kNullValue, "null"},
      {R"("a\"b")", text_value("a\"b"), R"("a\"b")"},
      {R"({"b":1,"a":{"d":null,"c":"x"}})", text_value(R"({"a":{"c":"x","d":null},"b":1})"),
       R"("{\"a\":{\"c\":\"x\",\"d\":null},\"b\":1}")"},
      {"[3, 1.5, \"x\"]", text_value(R"([3,1.5,"x"])"), R"("[3,1.5,\"x\"]")"},
  };
  for (const Row& r : rows) {
    // KeepLast sets the duplicate-key rule explicitly, matching what the evaluator showed for
    // documents.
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
  // JSON has no NaN or infinity, so these are written as null rather than as invalid numbers.
  for (double x : {kEvalNaN, kEvalInf, -kEvalInf}) {
    EXPECT_TRUE(sql_value_to_json(num_value(x)).is_null()) << x;
  }
  // A finite number stays a float, even when its value is whole.
  EXPECT_TRUE(sql_value_to_json(num_value(3)).is_number_float());
}

TEST(EvalConstExpr, ColumnsReadAnEmptyRow) {
  // With no row, pk reads as "", doc as "{}" and any other column as NULL, so a constant
  // expression can refer to columns without failing.
  EXPECT_EQ(*eval_const_expr(Expr::column("pk")), SqlValue::text(""));
  EXPECT_EQ(*eval_const_expr(Expr::column("doc")), SqlValue::text("{}"));
  EXPECT_EQ(*eval_const_expr(Expr::column("a")), SqlValue::null());
  EXPECT_EQ(*eval_const_expr(Expr::binop(Expr::number(0), BinOperator::Sub, Expr::number(3))),
            SqlValue::number(-3));
}

}  // namespace
}  // namespace nimbrook::sql
