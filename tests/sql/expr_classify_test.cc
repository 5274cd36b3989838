/*
 * Checks the parser's expression classifiers: which function names are aggregates, whether an
 * aggregate or a window call can be reached through the node kinds each search walks, which
 * filters are a primary key lookup and give its key, and whether a value depends on the row alone.
 * Each case parses a SELECT over t and hands its first item, or its WHERE filter, to the
 * classifier.
 */
#include "sql/parser/expr_classify.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

// The expression of `SELECT <text> FROM t` (or of its WHERE, for filters).
Expr parse_item(const std::string& text) {
  // On a parse failure the case is recorded as failed and a null expression is classified, so the
  // loop goes on to the next case.
  Result<Statement> parsed = parse_sql("SELECT " + text + " FROM t");
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return Expr::null();
  return parsed->as<Statement::Select>().items.at(0).get_if<SelectItem::ExprItem>()->expr;
}

// With no WHERE clause the filter is nullopt, which the last lookup case uses.
std::optional<Expr> parse_filter(const std::string& where) {
  Result<Statement> parsed = parse_sql("SELECT * FROM t" + where);
  EXPECT_TRUE(parsed.has_value()) << where;
  if (!parsed) return std::nullopt;
  return parsed->as<Statement::Select>().filter;
}

TEST(ExprClassify, AggregateNamesAreTheSixteenIgnoringCase) {
  // Seventeen spellings but sixteen names, count appearing twice in different case.
  for (const char* name : {"SUM", "avg", "Min", "MAX", "count", "Count", "FIRST", "last", "STDDEV",
                           "stddev_pop", "STDDEV_SAMP", "VARIANCE", "var_pop", "VAR_SAMP",
                           "string_agg", "GROUP_CONCAT", "approx_count_distinct"}) {
    EXPECT_TRUE(is_aggregate_function(name)) << name;
  }
  // Near misses: other spellings, an empty name and a trailing space, which is not trimmed.
  for (const char* name : {"VAR", "STD", "MEDIAN", "count_distinct", "SUMS", "", "COUNT "}) {
    EXPECT_FALSE(is_aggregate_function(name)) << name;
  }
}

TEST(ExprClassify, AggregatesAreFoundThroughOperatorsCallsCastAndCaseOnly) {
  struct Row {
    const char* expr;
    bool aggregate;
  };
  // IN lists, IS NULL and BETWEEN are not searched, and a call with OVER is a window, not an
  // aggregate.
  const Row rows[] = {
      {"SUM(a) + 1", true},
      {"ABS(SUM(a))", true},
      {"CASE WHEN COUNT(*) > 1 THEN 1 END", true},
      {"CASE max(a) WHEN 1 THEN 2 END", true},
      {"CASE WHEN a THEN 1 ELSE min(b) END", true},
      {"NOT COUNT(*) = 0", true},
      {"CAST(avg(a) AS TEXT)", true},
      {"x IN (MAX(a))", false},
      {"SUM(a) OVER (ORDER BY b)", false},
      {"MAX(a) IS NULL", false},
      {"SUM(a) BETWEEN 1 AND 2", false},
      {"a + 1", false},
      {"lower(name)", false},
  };
  for (const Row& row : rows) EXPECT_EQ(expr_contains_aggregate(parse_item(row.expr)), row.aggregate) << row.expr;
}

TEST(ExprClassify, WindowsAreFoundThroughOperatorsCastAndCaseButNotArguments) {
  struct Row {
    const char* expr;
    bool window;
  };
  // Function arguments, unlike CASE branches and CAST, are not searched for windows.
  const Row rows[] = {
      {"rank() OVER (ORDER BY a) + 1", true},
      {"NOT rank() OVER () = 1", true},
      {"CAST(rank() OVER () AS TEXT)", true},
      {"CASE WHEN a THEN 1 ELSE row_number() OVER () END", true},
      {"COALESCE(rank() OVER (ORDER BY a), 0)", false},
      {"ABS(rank() OVER (ORDER BY a))", false},
      {"rank() OVER () IS NULL", false},
      {"SUM(a)", false},
  };
  for (const Row& row : rows) EXPECT_EQ(expr_contains_window(parse_item(row.expr)), row.window) << row.expr;
}

TEST(ExprClassify, PkLookupIsExactlyPkEqualsStringLiteral) {
  struct Row {
    const char* where;
    std::optional<std::string> key;
  };
  // Only an unqualified pk, in any case, equal to a string literal on either side; the empty
  // literal gives an empty key, which differs from nullopt.
  const Row rows[] = {
      {" WHERE pk = 'k1'", "k1"},
      {" WHERE 'k1' = PK", "k1"},
      {" WHERE Pk = ''", ""},
      {" WHERE pk = 1", std::nullopt},
      {" WHERE pk <> 'k1'", std::nullopt},
      {" WHERE pk = 'a' AND b = 2", std::nullopt},
      {" WHERE t.pk = 'a'", std::nullopt},
      {" WHERE pkey = 'a'", std::nullopt},
      {" WHERE pk = pk", std::nullopt},
      {" WHERE 'a' = 'a'", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(extract_pk_eq_literal(parse_filter(row.where)), row.key) << row.where;
}

// A clock or random read anywhere, however deep, makes the value depend on
// more than the row; everything else reads the row alone.
TEST(ExprClassify, AnExpressionReadsTheRowAloneUnlessItReachesTheClockOrRandom) {
  struct Row {
    const char* expr;
    bool row_alone;
  };
  // The clock and random functions count whatever their case; a window call depends on other rows,
  // so it does not read the row alone either.
  for (const Row& row : std::initializer_list<Row>{
           {"city = 'Oslo' AND age > 3", true},
           {"concat(upper(name), substr(pk, 1, 2))", true},
           {"CASE WHEN a IS NULL THEN 1 ELSE CAST(b AS INT) END", true},
           {"a BETWEEN 1 AND 2 OR b IN (1, 2, 3)", true},
           {"random()", false},
           {"a + 1 > RANDOM()", false},
           {"now() - ts < 60", false},
           {"current_timestamp()", false},
           {"EPOCH()", false},
           {"a IN (1, abs(random()))", false},
           {"b BETWEEN 0 AND now()", false},
           {"NOT (c IS NULL OR coalesce(d, random()) > 1)", false},
           {"CASE WHEN a THEN 1 ELSE CAST(now() AS TEXT) END", false},
           {"ROW_NUMBER() OVER (ORDER BY a)", false},
       }) {
    EXPECT_EQ(expr_reads_row_alone(parse_item(row.expr)), row.row_alone) << row.expr;
  }
}

}  // namespace
}  // namespace nimbrook::sql
