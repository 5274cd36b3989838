/*
 * Tests the join strategies and the join budget directly, without a database. Rows are built in
 * memory as owned VisibleRows with RowView views over them. Each strategy runs with a sink that
 * collects its JoinedRows, and describe_join turns them into "pk:left pk:right pk" strings, so row
 * order and unmatched sides can be compared. ON conditions come from parsing a whole SELECT and
 * taking its join clause. JoinBudget is tested on its own, by charging rows and result strings and
 * by asking what a join that keeps every pair would need.
 */
#include "sql/exec/join_strategies.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

// Rows with the pks `pks` and the documents {"k":"<pk>"}, as views of rows
// they own.
struct Rows {
  // Owns the strings the views point into, so a Rows must outlive every use of its views.
  std::vector<VisibleRow> owned;
  std::vector<RowView> views;
  operator std::span<const RowView>() const { return views; }
};

Rows join_rows(const std::vector<std::string>& pks) {
  Rows out;
  for (const std::string& pk : pks) out.owned.push_back(VisibleRow{pk, R"({"k":")" + pk + R"("})"});
  // The views are taken only after every row is in owned, because a later push_back could
  // reallocate owned and leave earlier views dangling.
  for (const VisibleRow& row : out.owned) out.views.push_back(row.view());
  return out;
}

// Each joined row as "pk:left pk:right pk", "-" for a missing side.
std::vector<std::string> describe_join(const std::vector<JoinedRow>& joined) {
  std::vector<std::string> out;
  for (const JoinedRow& row : joined) {
    out.push_back(row.pk + ":" + std::string(row.left ? row.left->pk : "-") + ":" +
                  std::string(row.right ? row.right->pk : "-"));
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

// The joined rows a strategy hands on, described; `pair(sink)` runs it.
template <class Pair>
Strings paired(Pair&& pair) {
  std::vector<JoinedRow> out;
  // The sink accepts every row, so any failing status comes from the strategy itself.
  const Status status = pair([&out](JoinedRow row) -> Status {
    out.push_back(std::move(row));
    return {};
  });
  EXPECT_TRUE(status) << status.error().to_string();
  return describe_join(out);
}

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
  // Per these cases, only a left operand naming the left table's pk, set equal to a right operand
  // naming the right table's pk, counts, with case ignored. Reversed sides, other columns, nested
  // paths, <> and any extra conjunct all give false.
  for (const Case& c : cases) EXPECT_EQ(is_pk_eq_join(on_of(c.on), "l", "r"), c.want) << c.on;
  // With no ON clause at all there is nothing to hash on.
  EXPECT_FALSE(is_pk_eq_join(std::nullopt, "l", "r"));
}

TEST(JoinStrategies, HashJoinsWalkOneSideInItsOrder) {
  // Rows need not be in key order here, which shows which side is walked.
  const Rows left = join_rows({"3", "1", "2"});
  const Rows right_small = join_rows({"2", "3"});
  const Rows right_same = join_rows({"2", "3", "9"});
  const Rows none;
  // Left has 3 rows and right_small has 2, so the output follows left's order, 3 then 2, and
  // left's 1 is dropped.
  EXPECT_EQ(paired([&](const JoinSink& sink) { return hash_join_on_pk(left, right_small, sink); }),
            (Strings{"3:3:3", "2:2:2"}));
  // With both sides at 3 rows, the output follows right's order, 2 then 3, so the walked side
  // depends on the sizes; 9 has no partner and is dropped.
  EXPECT_EQ(paired([&](const JoinSink& sink) { return hash_join_on_pk(left, right_same, sink); }),
            (Strings{"2:2:2", "3:3:3"}));
  // The left variant keeps every left row in left's order, and an unmatched row gets "-" for its
  // right side.
  EXPECT_EQ(
      paired([&](const JoinSink& sink) { return left_hash_join_on_pk(left, right_small, sink); }),
      (Strings{"3:3:3", "1:1:-", "2:2:2"}));
  // The right variant keeps right's order and gives the unmatched 9 a "-" left side; its joined pk
  // comes from the right row.
  EXPECT_EQ(
      paired([&](const JoinSink& sink) { return right_hash_join_on_pk(left, right_same, sink); }),
      (Strings{"2:2:2", "3:3:3", "9:-:9"}));
  EXPECT_EQ(
      paired([&](const JoinSink& sink) { return left_hash_join_on_pk(none, right_small, sink); }),
      Strings{});
}

TEST(JoinStrategies, NestedLoopEmitsMatchesThenUnmatchedLeftThenUnmatchedRight) {
  const Rows left = join_rows({"1", "2", "3"});
  const Rows right = join_rows({"x", "y", "z"});
  const JoinNames names{"l", "r", std::nullopt, {}};
  const std::optional<Expr> on = on_of("l.pk = '1' OR (l.pk = '2' AND r.pk = 'y')");
  struct Case {
    bool left;
    bool right;
    Strings want;
  };
  // Left 1 matches all of x, y and z, so the RIGHT case adds nothing to the inner rows, while the
  // LEFT case adds the unmatched 3 at the end.
  const Case cases[] = {
      {false, false, {"1:1:x", "1:1:y", "1:1:z", "2:2:y"}},
      {true, false, {"1:1:x", "1:1:y", "1:1:z", "2:2:y", "3:3:-"}},
      {false, true, {"1:1:x", "1:1:y", "1:1:z", "2:2:y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paired([&](const JoinSink& sink) {
                return nested_loop_join(left, right, on, names, c.left, c.right, sink);
              }),
              c.want);
  }
  // Only the pair 3,x matches, so with both flags the order shows the matches first, then the
  // unmatched left rows 1 and 2, then the unmatched right rows y and z.
  const std::optional<Expr> only_x = on_of("r.pk = 'x' AND l.pk = '3'");
  EXPECT_EQ(paired([&](const JoinSink& sink) {
              return nested_loop_join(left, right, only_x, names, true, true, sink);
            }),
            (Strings{"3:3:x", "1:1:-", "2:2:-", "y:-:y", "z:-:z"}));
}

TEST(JoinStrategies, NestedLoopTreatsAFailingOnAsNoMatch) {
  const JoinNames names{"l", "r", std::nullopt, {}};
  const Rows left = join_rows({"1", "2"});
  const Rows right = join_rows({"x"});
  // For left 1 the first operand is false and the CAST evaluation fails; that row is then emitted
  // as unmatched instead of the join failing. For left 2 the first operand is already true.
  const std::optional<Expr> on = on_of("l.pk = '2' OR CAST(l.k AS DATE) = 1");
  EXPECT_EQ(paired([&](const JoinSink& sink) {
              return nested_loop_join(left, right, on, names, true, false, sink);
            }),
            (Strings{"2:2:x", "1:1:-"}));
}

TEST(JoinStrategies, ASinkErrorEndsThePairingAtOnce) {
  const Rows left = join_rows({"1", "2", "3"});
  const Rows right = join_rows({"x", "y"});
  const JoinNames names{"l", "r", std::nullopt, {}};
  // True for every pair, so the nested loop emits one row per pair. The pk hash join finds no
  // equal pks and emits unmatched left rows, which are still enough to reach the second row.
  const std::optional<Expr> on = on_of("1 = 1");
  using Strategy = std::function<Status(const JoinSink&)>;
  const Strategy strategies[] = {
      [&](const JoinSink& sink) { return cross_join(left, right, sink); },
      [&](const JoinSink& sink) { return nested_loop_join(left, right, on, names, true, true, sink); },
      [&](const JoinSink& sink) { return left_hash_join_on_pk(left, right, sink); },
  };
  for (const Strategy& strategy : strategies) {
    int taken = 0;
    // Fails on the second row handed on; each strategy must return that error unchanged and call
    // the sink no further, so taken stays 2.
    const Status status = strategy([&taken](JoinedRow) -> Status {
      if (++taken == 2) return fail(NimbrookError::sql_execution("full"));
      return {};
    });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "sql execution error: full");
    EXPECT_EQ(taken, 2);
  }
}

TEST(JoinStrategies, CrossJoinPairsEveryRowWithAnUnderscorePk) {
  const Rows left = join_rows({"1", "10"});
  const Rows right = join_rows({"1", "a"});
  EXPECT_EQ(paired([&](const JoinSink& sink) { return cross_join(left, right, sink); }),
            (Strings{"1_1:1:1", "1_a:1:a", "10_1:10:1", "10_a:10:a"}));
  // An empty left side gives no pairs, whatever the right side holds.
  EXPECT_EQ(paired([&](const JoinSink& sink) { return cross_join({}, right, sink); }), Strings{});
}

TEST(JoinBudget, KeptRowsAndResultBytesStayWithinTheBounds) {
  const std::string rows_error =
      "sql execution error: JOIN would produce more than 3 rows; add a join condition or a WHERE "
      "restriction";
  const std::string bytes_error =
      "sql execution error: JOIN would materialise more than 1000 bytes; add a join condition or a "
      "WHERE restriction";
  const auto error_of = [](const Status& status) {
    return status ? std::string("ok") : status.error().to_string();
  };
  const JoinedRow row{"pk", nullptr, nullptr};
  // A charged row costs sizeof(JoinedRow) plus its pk's length, which is 2 for "pk"; the loop
  // below relies on this.
  const std::size_t row_bytes = sizeof(JoinedRow) + 2;

  JoinBudget by_rows(JoinLimits{3, 1000});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of(by_rows.charge_row(row)), "ok");
  // The limit is inclusive: the third row passes and the fourth fails with the row error.
  EXPECT_EQ(error_of(by_rows.charge_row(row)), rows_error);

  // Rows and result rows draw on the same bytes.
  JoinBudget by_bytes(JoinLimits{100, 1000});
  std::size_t used = 0;
  // Charges rows until the next one would pass 500 bytes, recording exactly what was used.
  while (used + row_bytes <= 500) {
    ASSERT_EQ(error_of(by_bytes.charge_row(row)), "ok");
    used += row_bytes;
  }
  // A result string costs sizeof(std::string) plus its length, so this one brings the total to
  // exactly 1000, which still passes.
  const std::string result(1000 - used - sizeof(std::string), 'r');
  EXPECT_EQ(error_of(by_bytes.charge_result(result)), "ok");
  // Even an empty result then adds sizeof(std::string), goes past the 1000 bytes and gives the
  // byte error.
  EXPECT_EQ(error_of(by_bytes.charge_result("")), bytes_error);

  // What a join that keeps every pair would need, told before any pairing.
  const JoinBudget fresh(JoinLimits{10, 1000});
  // expect_rows is const and charges nothing; it checks a row count against the row limit, so 10
  // passes and 11 fails.
  EXPECT_EQ(error_of(fresh.expect_rows(10, 0)), "ok");
  EXPECT_EQ(error_of(fresh.expect_rows(11, 0)),
            "sql execution error: JOIN would produce more than 10 rows; add a join condition or a "
            "WHERE restriction");
  // Room for exactly 10 rows of sizeof(JoinedRow) each: 10 rows with no extra bytes fit, while one
  // extra byte or an eleventh row does not.
  const JoinBudget narrow(JoinLimits{100, 10 * sizeof(JoinedRow)});
  EXPECT_EQ(error_of(narrow.expect_rows(10, 0)), "ok");
  EXPECT_NE(error_of(narrow.expect_rows(10, 1)), "ok");
  EXPECT_NE(error_of(narrow.expect_rows(11, 0)), "ok");
}

}  // namespace
}  // namespace nimbrook::sql
