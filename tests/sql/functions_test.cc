/*
 * Tests the SQL scalar functions by parsing one-item SELECT statements and evaluating the item
 * against a fixed one-row document. Each case compares the compact JSON text of the result, or the
 * error text, with an expected string. Every table-driven row goes through eval_sql, so the
 * parser, the evaluator and the JSON writer all run for each case. The unknown function nosuchfn
 * marks arguments that must not be evaluated, because it raises an error only when evaluated. A
 * few tests call fastrand_f64 and highlight_text directly.
 */
#include "sql/eval/functions.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <thread>

#include "sql/eval/eval_context.h"
#include "sql/eval/sql_json.h"
#include "sql/parser/parser.h"
#include "util/json_writer.h"

namespace nimbrook::sql {
namespace {

// The document of the row every expression below is evaluated on (pk "k").
constexpr std::string_view kDoc = R"({"x": 5, "s": "h\u00e9llo", "t": "1000"})";

// Evaluates `SELECT <expr> AS v FROM t` on the row and prints the value as a
// result row would (JSON), or "error: " and the error's display text.
std::string eval_sql(const std::string& expr) {
  // The expression is spliced into a fixed SELECT so it parses as it would in a real query; a
  // parse failure comes back as text, so the row's comparison reports it instead of aborting the
  // test.
  Result<Statement> stmt = parse_sql("SELECT " + expr + " AS v FROM t");
  if (!stmt) return "parse error: " + stmt.error().to_string();
  // Any shape other than one expression item means the spliced text changed the statement, so such
  // cases get their own string instead of being evaluated.
  const auto* select = stmt->get_if<Statement::Select>();
  if (select == nullptr || select->items.size() != 1) return "not a one-item select";
  const auto* item = select->items[0].get_if<SelectItem::ExprItem>();
  if (item == nullptr) return "not an expression item";
  // Each call builds a fresh context, so no state carries between rows; the columns x, s and t
  // resolve against kDoc.
  EvalContext ctx("k", kDoc);
  Result<SqlValue> value = ctx.eval(item->expr);
  if (!value) return "error: " + value.error().to_string();
  // Sorted keys and the compact layout keep the text deterministic; numbers come back as doubles,
  // which is why integer results read "3.0".
  return util::write_json(sql_value_to_json(*value), util::JsonLayout::Compact,
                          util::KeyOrder::Sorted);
}

// One table-driven case: the SQL expression and the exact text eval_sql must return for it.
struct Row {
  std::string expr;
  std::string want;  // JSON text of the value, or "error: ..."
};

void check(const std::vector<Row>& rows) {
  // Streaming the expression into the failure message identifies the failing row, since all rows
  // share one test body.
  for (const Row& row : rows) EXPECT_EQ(eval_sql(row.expr), row.want) << row.expr;
}

TEST(ScalarFunctions, DispatchIgnoresCaseAndRefusesUnknownNames) {
  // Lookup ignores case, but the error echoes the name as written; sum is not found among the
  // scalar functions. With too few arguments the result is NULL before any argument is touched,
  // and surplus arguments are skipped.
  check({
      {"abs(-3)", "3.0"},
      {"Abs(-3)", "3.0"},
      {"sum(x)", "error: sql execution error: unknown function: sum"},
      {"NoSuchFn(1)", "error: sql execution error: unknown function: NoSuchFn"},
      {"ABS()", "null"},                       // fewer than the minimum: Null, nothing evaluated
      {"REPLACE('a', nosuchfn())", "null"},
      {"ABS(1, nosuchfn())", "1.0"},           // unused arguments are never evaluated
      {"ABS(nosuchfn())", "error: sql execution error: unknown function: nosuchfn"},
  });
}

TEST(ScalarFunctions, Arithmetic) {
  // Text holding a number is parsed for SIGN and CEIL, and TRUE counts as 1 for POWER, but ABS
  // refuses both text and booleans. Domain errors such as SQRT(-1), LN(0) or MOD by zero give
  // NULL, not an error. MOD keeps the dividend's sign: -7 mod 3 is -1, and 7 mod -3 is 1.
  check({
      {"PI()", "3.141592653589793"},
      {"ABS(-3)", "3.0"}, {"ABS('-3')", "null"}, {"ABS(NULL)", "null"}, {"ABS(TRUE)", "null"},
      {"SIGN('-3')", "-1.0"}, {"SIGN(2)", "1.0"}, {"SIGN(0)", "0.0"},
      {"SIGN(CAST('nan' AS REAL))", "0.0"}, {"SIGN('x')", "null"},
      {"CEIL('2.1')", "3.0"}, {"CEILING(-2.5)", "-2.0"}, {"FLOOR(-2.5)", "-3.0"},
      {"SQRT(16)", "4.0"}, {"SQRT(-1)", "null"}, {"SQRT(CAST('nan' AS REAL))", "null"},
      {"EXP(0)", "1.0"}, {"LN(0)", "null"}, {"LN(1)", "0.0"},
      {"LOG(100)", "2.0"}, {"LOG10(1000)", "3.0"}, {"LOG(2, 8)", "0.3010299956639812"},
      {"LOG(-1)", "null"},
      {"POW(2, 10)", "1024.0"}, {"POWER('2', TRUE)", "2.0"}, {"POW(2, NULL)", "null"},
      {"POW(NULL, nosuchfn())", "error: sql execution error: unknown function: nosuchfn"},
      {"MOD(7, 0)", "null"}, {"MOD(NULL, 0)", "null"}, {"MOD(-7, 3)", "-1.0"},
      {"MOD(7, -3)", "1.0"}, {"MOD(5.5, 2)", "1.5"},
  });
}

TEST(ScalarFunctions, RoundHalvesAwayFromZeroAtTheGivenDigits) {
  // 1.005 is stored slightly below itself, so it scales to just under 100.5 and rounds down, while
  // 2.5 and -2.5 are exact ties and round away from zero. Negative digits round left of the point,
  // taking 1234.5 to 1200.
  check({
      {"ROUND(1.005, 2)", "1.0"},  // 1.005 x 100 is 100.49999999999999
      {"ROUND(-2.5)", "-3.0"},     {"ROUND(2.5)", "3.0"},
      {"ROUND(3.14159, 2)", "3.14"}, {"ROUND(1234.5, -2)", "1200.0"},
      {"ROUND('2.6')", "3.0"},
      {"ROUND('3.14159', 2)", "3.0"},          // digits are ignored for texts
      {"ROUND('3.1', nosuchfn())", "3.0"},     // ... and not evaluated
      {"ROUND(TRUE)", "1.0"}, {"ROUND('x')", "null"}, {"ROUND(NULL)", "null"},
      {"ROUND(2.5, NULL)", "3.0"},             // no digits read as 0
      {"ROUND(1.25, 10000000000)", "null"},           // 10^(2^31-1) is infinite: NaN, no overflow
  });
}

TEST(ScalarFunctions, CaseAndLengthFunctions) {
  // LENGTH counts bytes: the five-character text with one two-byte character gives 6. Case mapping
  // may change the length, as STRASSE shows. INITCAP also trims the text and collapses runs of
  // spaces.
  check({
      {"LENGTH('h\xC3\xA9llo')", "6.0"}, {"LENGTH(12345)", "null"}, {"LENGTH(s)", "6.0"},
      {"UPPER(5)", "null"}, {"LOWER('\xC3\x80" "B')", "\"\xC3\xA0" "b\""},
      {"UPPER('stra\xC3\x9F" "e')", "\"STRASSE\""},
      {"INITCAP('  hELLO   wORLD ')", "\"Hello World\""},
      {"INITCAP('\xC3\x9Fig \xC3\xA9T\xC3\x89')", "\"SSig \xC3\x89t\xC3\xA9\""},
      {"INITCAP(5)", "null"}, {"INITCAP('')", "\"\""},
      {"TYPEOF(1)", "\"number\""}, {"TYPEOF('1')", "\"text\""}, {"TYPEOF(NULL)", "\"null\""},
      {"TYPEOF(TRUE)", "\"boolean\""},
  });
}

TEST(ScalarFunctions, SlicingCountsCharactersNotBytes) {
  // Counts and positions are in characters, so a two-byte character is kept or dropped whole.
  // Non-text inputs are converted to text first. A NULL or non-numeric count reads as zero, a
  // start below 1 clamps to the first character, and an enormous length is clamped. TRIM also
  // strips multi-byte whitespace.
  check({
      {"LEFT('h\xC3\xA9llo', 2)", "\"h\xC3\xA9\""}, {"LEFT('hello', -1)", "\"\""},
      {"LEFT(12.5, 2)", "\"12\""}, {"LEFT(NULL, nosuchfn())", "null"},
      {"RIGHT('hello', 10)", "\"hello\""}, {"RIGHT('hello', NULL)", "\"\""},
      {"RIGHT('h\xC3\xA9llo', 4)", "\"\xC3\xA9llo\""},
      {"SUBSTR('hello', 0, 2)", "\"he\""}, {"SUBSTR('hello', -3)", "\"hello\""},
      {"SUBSTR('hello', 2, NULL)", "\"\""}, {"SUBSTRING('hello', 2)", "\"ello\""},
      {"SUBSTR('hello', 2, 3)", "\"ell\""}, {"SUBSTR('hello', 6)", "\"\""},
      {"SUBSTR('h\xC3\xA9llo', 2, CAST('1e300' AS REAL))", "\"\xC3\xA9llo\""}, {"SUBSTR('hello', 'x')", "\"hello\""},
      {"SUBSTR('hello', 0 - CAST('1e300' AS REAL), 2)", "\"he\""}, {"SUBSTR(NULL, 1)", "null"},
      {"REVERSE('h\xC3\xA9llo')", "\"oll\xC3\xA9h\""}, {"REVERSE(123)", "\"321\""},
      {"REVERSE(NULL)", "null"},
      {"TRIM('\xE3\x80\x80 a b\xC2\xA0 ')", "\"a b\""},
      {"LTRIM('  a  ')", "\"a  \""}, {"RTRIM('  a  ')", "\"  a\""},
      {"TRIM(TRUE)", "\"true\""}, {"TRIM(NULL)", "null"},
  });
}

TEST(ScalarFunctions, PaddingRepeatingAndReplacing) {
  // Padding truncates a longer input to the width, and the fill cycles by character: RPAD of 'ab'
  // to 5 with 'xy' gives abxyx. A NULL or non-text fill defaults to spaces, while an empty fill
  // pads nothing. An empty REPLACE pattern inserts the replacement around every character: 'abc'
  // becomes -a-b-c-.
  check({
      {"LPAD('7', 3, '0')", "\"007\""}, {"RPAD('ab', 5, 'xy')", "\"abxyx\""},
      {"LPAD('hello', 3)", "\"hel\""}, {"RPAD('hello', 3)", "\"hel\""},
      {"LPAD('a', 3, 5)", "\"  a\""}, {"LPAD('a', 3, NULL)", "\"  a\""},
      {"LPAD('a', 3, '')", "\"a\""}, {"LPAD('a', 4, '\xC3\xA9z')", "\"\xC3\xA9z\xC3\xA9" "a\""},
      {"LPAD(NULL, 3)", "null"}, {"LPAD('a', NULL)", "\"\""}, {"LPAD('a', -5)", "\"\""},
      {"REPEAT('ab', 3)", "\"ababab\""}, {"LENGTH(REPEAT('x', 1000000000))", "10000.0"},
      {"REPEAT('x', -1)", "\"\""}, {"REPEAT(NULL, 3)", "null"}, {"REPEAT(1, 3)", "\"111\""},
      {"REPEAT('x', NULL)", "\"\""},
      {"REPLACE('aaa', 'aa', 'b')", "\"ba\""}, {"REPLACE('abc', '', '-')", "\"-a-b-c-\""},
      {"REPLACE('', '', '-')", "\"-\""},
      {"REPLACE('h\xC3\xA9llo', 'l', 'L')", "\"h\xC3\xA9LLo\""},
      {"REPLACE('h\xC3\xA9', '', '.')", "\".h.\xC3\xA9.\""},
      {"REPLACE('abc', NULL, 'x')", "null"}, {"REPLACE('abc', 'b', NULL)", "null"},
      {"REPLACE(NULL, nosuchfn(), 'x')", "null"}, {"REPLACE(1.5, '.', ',')", "\"1,5\""},
  });
}

TEST(ScalarFunctions, SearchingAndSplitting) {
  // Positions are 1-based character positions: the l after a two-byte character is at 3.
  // SPLIT_PART keeps empty fields between adjacent separators. An empty separator yields one
  // leading empty field followed by single characters, so part 2 of 'abc' is a and part 4 is c.
  // Only a NULL text or separator gives NULL.
  check({
      {"STRPOS('h\xC3\xA9llo', 'l')", "3.0"}, {"STRPOS('abc', 'z')", "0.0"},
      {"POSITION('abc', '')", "1.0"}, {"STRPOS(NULL, 'a')", "null"}, {"STRPOS('a', NULL)", "null"},
      {"STRPOS(12345, 34)", "3.0"},
      {"SPLIT_PART('a,b,,c', ',', 3)", "\"\""}, {"SPLIT_PART('a,b,,c', ',', 4)", "\"c\""},
      {"SPLIT_PART('a,b', ',', 5)", "\"\""}, {"SPLIT_PART('a,b', ',', 0)", "\"\""},
      {"SPLIT_PART('abc', '', 2)", "\"a\""}, {"SPLIT_PART('abc', '', 1)", "\"\""},
      {"SPLIT_PART('abc', '', 4)", "\"c\""}, {"SPLIT_PART('abc', '', 5)", "\"\""},
      {"SPLIT_PART('a--b--c', '--', 2)", "\"b\""}, {"SPLIT_PART('a,b', ',', NULL)", "\"\""},
      {"SPLIT_PART('a,b', ',', CAST('1e300' AS REAL))", "\"\""}, {"SPLIT_PART('a,b', NULL, 1)", "null"},
  });
}

TEST(ScalarFunctions, ConcatenationAndTextForms) {
  // CONCAT skips NULLs and turns numbers and booleans into text. CONCAT_WS gives NULL only for a
  // NULL separator and adds no separator for a skipped NULL. Whole numbers print without a
  // fraction, even beyond 2^63.
  check({
      {"CONCAT('a', NULL, 1, TRUE)", "\"a1true\""}, {"CONCAT()", "\"\""},
      {"CONCAT(CAST('1e21' AS REAL), 0.5)", "\"10000000000000000000000.5\""},
      {"CONCAT_WS('-', 'a', NULL, 2.5)", "\"a-2.5\""}, {"CONCAT_WS(NULL, 'a')", "null"},
      {"CONCAT_WS('-', 'a', nosuchfn())", "\"a\""}, {"CONCAT_WS('-', nosuchfn(), 'b')", "\"b\""},
      {"CONCAT_WS(', ', 'x')", "\"x\""}, {"CONCAT_WS(0, 1, 2)", "\"102\""},
      {"TO_CHAR(3.0)", "\"3\""}, {"TO_CHAR(0.1 + 0.2)", "\"0.30000000000000004\""},
      {"TO_CHAR(TRUE)", "\"true\""}, {"TO_CHAR(NULL)", "null"},
      {"TO_CHAR(10000000000000000000)", "\"10000000000000000000\""}, {"TO_CHAR('x', nosuchfn())", "\"x\""},
      // A number's text is the same in CAST, TO_CHAR and CONCAT, also beyond
      // 2^63; 2^63 itself prints as the integer it is.
      {"TO_CHAR(POW(10, 25))", "\"10000000000000000000000000\""},
      {"CAST(POW(10, 25) AS TEXT)", "\"10000000000000000000000000\""},
      {"CONCAT(POW(10, 25))", "\"10000000000000000000000000\""},
      {"CAST(-POW(2, 70) AS TEXT)", "\"-1180591620717411300000\""},
      {"CAST(POW(2, 63) AS TEXT)", "\"9223372036854775808\""},
      {"TO_CHAR(-POW(2, 63))", "\"-9223372036854775808\""},
  });
}

TEST(ScalarFunctions, ConditionalsEvaluateOnlyWhatTheyNeed) {
  // Branches that are not taken are never evaluated, so 1/0 or nosuchfn there raises no error.
  // Empty text and NULL conditions count as false. NULLIF treats 1 and '1' as equal but TRUE and 1
  // as different. The mixed-type rows fix how numbers, texts and booleans order in GREATEST and
  // LEAST.
  check({
      {"IF(0, 1/0, 'b')", "\"b\""}, {"IIF('', 'x', 'y')", "\"y\""}, {"IF(1, 2)", "null"},
      {"IF(1, 'a', nosuchfn())", "\"a\""}, {"IF(NULL, nosuchfn(), 2)", "2.0"},
      {"COALESCE(NULL, NULL, 3, nosuchfn())", "3.0"}, {"COALESCE(NULL)", "null"},
      {"NULLIF(1, '1')", "null"}, {"NULLIF(TRUE, 1)", "true"}, {"NULLIF(NULL, NULL)", "null"},
      {"NULLIF(1, 2)", "1.0"},
      {"GREATEST(1, 'abc', 3)", "3.0"}, {"GREATEST('abc', 1)", "\"abc\""},
      {"GREATEST(2, '10')", "\"10\""}, {"LEAST(2, '10', 1)", "1.0"}, {"GREATEST()", "null"},
      {"GREATEST(NULL, NULL)", "null"}, {"LEAST('b', 'a', 'c')", "\"a\""},
      {"GREATEST(NULL, 2, 2.0, NULL)", "2.0"}, {"LEAST(TRUE, 0)", "true"},
  });
}

TEST(ScalarFunctions, DatesAndTimeBuckets) {
  // Times are Unix seconds. 1600000000 is 44800 seconds into its day, so its day start is
  // 1599955200; -1 falls to -86400, the start of the day before. Unit names ignore case, an
  // unknown unit returns the input unchanged, and a non-numeric time gives NULL. TIME_BUCKET takes
  // a width in seconds or a duration text: '1h' puts 7300 in the bucket at 7200. A zero, negative,
  // boolean or unknown width gives NULL.
  check({
      {"DATE_TRUNC('week', 1600000000)", "1599436800.0"},
      {"DATE_TRUNC('quarter', 1600000000)", "1593561600.0"},
      {"DATE_TRUNC('year', 1600000000)", "1577836800.0"},
      {"DATE_TRUNC('Month', 1600000000)", "1598918400.0"},
      {"DATE_TRUNC('bogus', 1600000000)", "1600000000.0"},
      {"DATE_TRUNC('day', '1600000000')", "1599955200.0"},
      {"DATE_TRUNC('day', 1600000000.9)", "1599955200.0"},
      {"DATE_TRUNC('day', -1)", "-86400.0"},
      {"DATE_TRUNC(5, nosuchfn())", "null"}, {"DATE_TRUNC('day', 'x')", "null"},
      {"DATE_TRUNC('day', CAST('1e300' AS REAL))", "9.22337203685472e18"},  // saturated, then the day start
      {"EXTRACT('doy', 1600000000)", "257.0"}, {"EXTRACT('dow', 1600000000)", "0.0"},
      {"DATE_PART('year', 1600000000)", "2020.0"}, {"EXTRACT('week', 1609632000)", "1.0"},
      {"EXTRACT('century', 1)", "0.0"}, {"EXTRACT('hour', -1)", "23.0"},
      {"EXTRACT(NULL, 1)", "null"},
      {"TIME_BUCKET('1h', 7300)", "7200.0"}, {"TIME_BUCKET(60, -5)", "0.0"},
      {"TIME_BUCKET(0, 100)", "null"}, {"TIME_BUCKET('bogus', 100)", "null"},
      {"TIME_BUCKET('15m', '1000')", "900.0"}, {"TIME_BUCKET('15m', t)", "900.0"},
      {"TIME_BUCKET(TRUE, 100)", "null"}, {"TIME_BUCKET('1h', NULL)", "null"},
      {"TIME_BUCKET_GAPFILL('5m', 601)", "600.0"}, {"TIME_BUCKET(-60, 100)", "null"},
      {"TIME_BUCKET('bogus', nosuchfn())", "error: sql execution error: unknown function: nosuchfn"},
  });
}

TEST(ScalarFunctions, MarkersAndFullText) {
  // Used as plain scalars, LOCF, INTERPOLATE and RATE return their argument, and DELTA still
  // evaluates its own. MATCH returns true without evaluating its argument. A non-text input or
  // query to HIGHLIGHT gives NULL.
  check({
      {"LOCF(x)", "5.0"}, {"INTERPOLATE(x)", "5.0"}, {"RATE(s)", "\"h\xC3\xA9llo\""},
      {"DELTA(nosuchfn())", "error: sql execution error: unknown function: nosuchfn"},
      {"MATCH(nosuchfn())", "true"},
      {"HIGHLIGHT('Running, runs and the RUN.', 'run')", "\"Running, <<runs>> and the <<RUN.>>\""},
      {"HIGHLIGHT(5, nosuchfn())", "null"}, {"HIGHLIGHT('a  b', 'zz')", "\"a b\""},
      {"HIGHLIGHT('a b', 5)", "null"},
      {"HIGHLIGHT('The e-mail arrived', 'EMAIL')", "\"The <<e-mail>> arrived\""},
      {"HIGHLIGHT('a b', 'a')", "\"a b\""},  // a one-letter query is no token
  });
}

TEST(ScalarFunctions, TextResultsAreCappedBeforeTheyAreBuilt) {
  // The size check runs before the text is built. 'abcdefgh' repeated 10000 then 800 times is
  // 64,000,000 bytes and fits, but 1000 times is 80,000,000 and fails. RPAD to 33554432 characters
  // with a two-byte fill is 1 + 2 × 33554431 = 67108863 bytes; one character more makes 67108865.
  // For UPPER, 20,000,000 two-byte characters map to 60,000,000 bytes.
  const std::string too_large = "error: sql execution error: REPEAT: text result exceeds the limit of 67108864 bytes";
  check({
      {"REPEAT(REPEAT(REPEAT('x', 10000), 10000), 10000)", too_large},
      {"LENGTH(REPEAT(REPEAT('abcdefgh', 10000), 800))", "64000000.0"},
      {"REPEAT(REPEAT('abcdefgh', 10000), 1000)", too_large},
      {"LPAD('a', 1000000000000)",
       "error: sql execution error: LPAD: text result exceeds the limit of 67108864 bytes"},
      {"RPAD('a', CAST('1e300' AS REAL), '\xC3\xA9')",
       "error: sql execution error: RPAD: text result exceeds the limit of 67108864 bytes"},
      {"LENGTH(RPAD('a', 33554432, '\xC3\xA9'))", "67108863.0"},
      {"RPAD('a', 33554433, '\xC3\xA9')",
       "error: sql execution error: RPAD: text result exceeds the limit of 67108864 bytes"},
      {"LPAD('a', 1000000000000, '')", "\"a\""},  // an empty fill pads nothing
      {"REPLACE(REPEAT(REPEAT('x', 10000), 1000), 'x', REPEAT('y', 100))",
       "error: sql execution error: REPLACE: text result exceeds the limit of 67108864 bytes"},
      {"REPLACE(REPEAT('ab', 10000), '', REPEAT('y', 10000))",
       "error: sql execution error: REPLACE: text result exceeds the limit of 67108864 bytes"},
      {"CONCAT(REPEAT(REPEAT('x', 10000), 5000), REPEAT(REPEAT('x', 10000), 5000))",
       "error: sql execution error: CONCAT: text result exceeds the limit of 67108864 bytes"},
      {"CONCAT_WS(REPEAT(REPEAT('x', 10000), 5000), 'a', 'b', 'c')",
       "error: sql execution error: CONCAT_WS: text result exceeds the limit of 67108864 bytes"},
      {"LENGTH(UPPER(REPEAT(REPEAT('\xC5\x89', 10000), 2000)))", "60000000.0"},
      {"UPPER(REPEAT(REPEAT('\xC5\x89', 10000), 3000))",
       "error: sql execution error: UPPER: text result exceeds the limit of 67108864 bytes"},
  });
}

TEST(ScalarFunctions, RandomStaysInTheUnitIntervalAndDiffersBetweenCalls) {
  // Starting below the valid range means the first comparison cannot match.
  double previous = -1.0;
  for (int i = 0; i < 1000; ++i) {
    const double r = fastrand_f64();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    // Consecutive draws must differ, which shows the generator advances on each call.
    ASSERT_NE(r, previous);
    previous = r;
  }
  const std::string via_sql = eval_sql("RANDOM()");
  // A number's JSON text parses directly with stod.
  const double v = std::stod(via_sql);
  EXPECT_GE(v, 0.0);
  EXPECT_LT(v, 1.0);
}

TEST(ScalarFunctions, RandomSequencesArePerThread) {
  // A fresh thread seeds from the clock at its first call, independently of
  // this thread's state.
  double mine = fastrand_f64();
  double theirs = 0.0;
  // The lambda writes through a reference, and join finishes before theirs is read.
  std::thread([&] { theirs = fastrand_f64(); }).join();
  EXPECT_NE(mine, theirs);
}

TEST(ScalarFunctions, NowIsTheWholeSecondClock) {
  // EPOCH(12345) is held to the same clock expectation as NOW.
  for (const char* fn : {"NOW()", "CURRENT_TIMESTAMP()", "EPOCH(12345)"}) {
    // Reading the clock before and after the call allows for a second boundary passing during
    // evaluation.
    const double before = static_cast<double>(::time(nullptr));
    const double got = std::stod(eval_sql(fn));
    const double after = static_cast<double>(::time(nullptr));
    EXPECT_GE(got, before) << fn;
    EXPECT_LE(got, after) << fn;
    // The round trip through long long fails if any fractional second leaks into the result.
    EXPECT_EQ(got, static_cast<double>(static_cast<long long>(got))) << fn;
  }
}

TEST(HighlightText, MarksWordsWhoseStemMatchesAQueryStem) {
  struct HRow { const char* text; const char* query; const char* want; };
  // Words match when their stems match regardless of case: runs and RUN. match run, but Running
  // does not. Whitespace runs collapse to single spaces, trailing punctuation stays inside the
  // marker, and an empty query leaves the text unmarked.
  const HRow rows[] = {
      {"Running, runs and the RUN.", "run", "Running, <<runs>> and the <<RUN.>>"},
      {"  spaced\t\tout\nwords ", "WORDS", "spaced out <<words>>"},
      {"boxes box", "boxes", "<<boxes>> <<box>>"},
      {"caf\xC3\xA9s!", "caf\xC3\xA9", "<<caf\xC3\xA9s!>>"},
      {"nothing here", "", "nothing here"},
      {"", "x", ""},
  };
  // highlight_text is called directly, so no SQL parsing or evaluation is involved.
  for (const auto& row : rows) EXPECT_EQ(highlight_text(row.text, row.query), row.want) << row.text;
}

}  // namespace
}  // namespace nimbrook::sql
