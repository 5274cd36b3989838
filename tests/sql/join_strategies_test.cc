#include "sql/exec/join_strategies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

std::vector<VisibleRow> rows(const std::vector<std::string>& pks) {
  std::vector<VisibleRow> out;
  for (const std::string& pk : pks) out.push_back(VisibleRow{pk, R"({"k":")" + pk + R"("})"});
  return out;
}

// Each joined row as "pk:left pk:right pk", "-" for a missing side.
std::vector<std::string> describe(const std::vector<JoinedRow>& joined) {
  std::vector<std::string> out;
  for (const JoinedRow& row : joined) {
    out.push_back(row.pk + ":" + (row.left ? row.left->pk : "-") + ":" +
                  (row.right ? row.right->pk : "-"));
  }
  return out;
}

std::optional<Expr> on_of(const std::string& condition) {
  // Parenthesised, so that a condition starting with pk is not the ON pk
  // shorthand.
  Result<Statement> parsed = parse_sql("SELECT * FROM l JOIN r ON (" + condition + ")");
  EXPECT_TRUE(parsed.has_value()) << condition;
  return parsed->as<Statement::Select>().join->on_clause;
}

using Strings = std::vector<std::string>;

TEST(JoinStrategies, PkEqualityIsLeftPkEqualsRightPkInThatOrder) {
  struct Case {
    const char* on;
    bool want;
  };
  const Case cases[] = {
      {"l.pk = r.pk", true},  {"L.PK = R.Pk", true},  {"pk = pk", true},
      {"pk.pk = r.pk", true}, {"l.pk = pk", true},    {"r.pk = l.pk", false},
      {"l.pk = l.pk", false}, {"l.pk <> r.pk", false}, {"l.id = r.pk", false},
      {"l.pk.x = r.pk", false}, {"doc.pk = r.pk", false}, {"l.pk = r.pk AND 1 = 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_pk_eq_join(on_of(c.on), "l", "r"), c.want) << c.on;
  EXPECT_FALSE(is_pk_eq_join(std::nullopt, "l", "r"));
}

TEST(JoinStrategies, HashJoinsWalkOneSideInItsOrder) {
  // Rows need not be in key order here, which shows which side is walked.
  const std::vector<VisibleRow> left = rows({"3", "1", "2"});
  const std::vector<VisibleRow> right_small = rows({"2", "3"});
  const std::vector<VisibleRow> right_same = rows({"2", "3", "9"});
  EXPECT_EQ(describe(hash_join_on_pk(left, right_small)), (Strings{"3:3:3", "2:2:2"}));
  EXPECT_EQ(describe(hash_join_on_pk(left, right_same)), (Strings{"2:2:2", "3:3:3"}));
  EXPECT_EQ(describe(left_hash_join_on_pk(left, right_small)),
            (Strings{"3:3:3", "1:1:-", "2:2:2"}));
  EXPECT_EQ(describe(right_hash_join_on_pk(left, right_same)),
            (Strings{"2:2:2", "3:3:3", "9:-:9"}));
  EXPECT_EQ(describe(left_hash_join_on_pk(rows({}), right_small)), Strings{});
}

TEST(JoinStrategies, NestedLoopEmitsMatchesThenUnmatchedLeftThenUnmatchedRight) {
  const std::vector<VisibleRow> left = rows({"1", "2", "3"});
  const std::vector<VisibleRow> right = rows({"x", "y", "z"});
  const JoinNames names{"l", "r", std::nullopt};
  const std::optional<Expr> on = on_of("l.pk = '1' OR (l.pk = '2' AND r.pk = 'y')");
  struct Case {
    bool left;
    bool right;
    Strings want;
  };
  const Case cases[] = {
      {false, false, {"1:1:x", "1:1:y", "1:1:z", "2:2:y"}},
      {true, false, {"1:1:x", "1:1:y", "1:1:z", "2:2:y", "3:3:-"}},
      {false, true, {"1:1:x", "1:1:y", "1:1:z", "2:2:y"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<JoinedRow>> joined = nested_loop_join(left, right, on, names, c.left, c.right);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(describe(*joined), c.want);
  }
  Result<std::vector<JoinedRow>> only_x =
      nested_loop_join(left, right, on_of("r.pk = 'x' AND l.pk = '3'"), names, true, true);
  EXPECT_EQ(describe(*only_x), (Strings{"3:3:x", "1:1:-", "2:2:-", "y:-:y", "z:-:z"}));
}

TEST(JoinStrategies, NestedLoopTreatsAFailingOnAsNoMatch) {
  const JoinNames names{"l", "r", std::nullopt};
  const std::vector<VisibleRow> left = rows({"1", "2"});
  const std::vector<VisibleRow> right = rows({"x"});
  Result<std::vector<JoinedRow>> joined = nested_loop_join(
      left, right, on_of("l.pk = '2' OR CAST(l.k AS DATE) = 1"), names, true, false);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(describe(*joined), (Strings{"2:2:x", "1:1:-"}));
}

TEST(JoinStrategies, NestedLoopAndCrossJoinStopAtTheRowCap) {
  const std::vector<VisibleRow> left = rows({"1", "2", "3"});
  const std::vector<VisibleRow> right = rows({"x", "y"});
  const JoinNames names{"l", "r", std::nullopt};
  const std::string message =
      "sql execution error: JOIN would produce more than 5 rows; add a join condition or a WHERE "
      "restriction";
  // With ON the cap trips while pairing; without ON, and for a cross join,
  // before anything is paired.
  const auto with_on = nested_loop_join(left, right, on_of("1 = 1"), names, false, false, 5);
  const auto without_on = nested_loop_join(left, right, std::nullopt, names, false, false, 5);
  const auto cross = cross_join(left, right, 5);
  for (const auto* result : {&with_on, &without_on, &cross}) {
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().to_string(), message);
  }
  // Unmatched rows count too.
  const auto unmatched = nested_loop_join(left, right, on_of("1 = 0"), names, true, true, 4);
  ASSERT_FALSE(unmatched.has_value());
  EXPECT_TRUE(nested_loop_join(left, right, on_of("1 = 1"), names, false, false, 6).has_value());
  EXPECT_TRUE(cross_join(left, right, 6).has_value());
}

TEST(JoinStrategies, CrossJoinPairsEveryRowWithAnUnderscorePk) {
  const std::vector<VisibleRow> left = rows({"1", "10"});
  const std::vector<VisibleRow> right = rows({"1", "a"});
  Result<std::vector<JoinedRow>> joined = cross_join(left, right);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(describe(*joined), (Strings{"1_1:1:1", "1_a:1:a", "10_1:10:1", "10_a:10:a"}));
  EXPECT_EQ(describe(*cross_join({}, right)), Strings{});
}

}  // namespace
}  // namespace nimbrook::sql
