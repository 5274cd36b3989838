// ORDER BY over rows: sort values taken once per row, compared item by
// item, the sort stable and never losing a row.
#include "sql/exec/order_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/eval/ordering.h"

namespace nimbrook::sql {
namespace {

using SortRow = VisibleRow;

std::vector<std::string> pks_in_order(const std::vector<SortRow>& rows) {
  std::vector<std::string> out;
  for (const SortRow& r : rows) out.push_back(r.pk);
  return out;
}

OrderItem order_item(Expr e, OrderDirection dir = OrderDirection::Asc) { return {std::move(e), dir}; }

// Sorts `rows` through views of them, as the SELECT pipeline does.
void sort_docs(std::vector<SortRow>& rows, const std::vector<OrderItem>& items) {
  std::pmr::vector<RowView> views;
  for (const SortRow& r : rows) views.push_back(r.view());
  sort_rows(views, items);
  std::vector<SortRow> sorted;
  for (const RowView& v : views) sorted.push_back({std::string(v.pk), std::string(v.doc)});
  rows = std::move(sorted);
}

std::vector<std::string> sorted_pks(std::vector<SortRow> rows, const std::vector<OrderItem>& items) {
  sort_docs(rows, items);
  return pks_in_order(rows);
}

TEST(OrderKeys, OrderByListsSortRowsStably) {
  const std::vector<SortRow> mixed = {
      {"null", R"({"a":null})"}, {"two", R"({"a":2})"}, {"ten", R"({"a":"10"})"},
      {"one-five", R"({"a":1.5})"}};
  const std::vector<SortRow> grouped = {
      {"r1", R"({"g":"b","n":1})"}, {"r2", R"({"g":"a","n":1})"}, {"r3", R"({"g":"b","n":2})"},
      {"r4", R"({"g":"a","n":1})"}, {"r5", R"({"g":"a","n":3})"}, {"r6", "not json"}};
  struct Row {
    std::string what;
    std::vector<SortRow> rows;
    std::vector<OrderItem> items;
    std::vector<std::string> want;
  };
  std::vector<Row> rows;
  rows.push_back({"null, 2, \"10\", 1.5 ascending", mixed, {}, {}});
  rows.back().items.push_back(order_item(Expr::column("a")));
  rows.back().want = {"null", "one-five", "ten", "two"};
  rows.push_back({"descending puts null last", mixed, {}, {}});
  rows.back().items.push_back(order_item(Expr::column("a"), OrderDirection::Desc));
  rows.back().want = {"two", "ten", "one-five", "null"};
  rows.push_back({"a missing column keeps input order", grouped, {}, {}});
  rows.back().items.push_back(order_item(Expr::column("missing")));
  rows.back().want = {"r1", "r2", "r3", "r4", "r5", "r6"};
  rows.push_back({"an expression failing on every row keeps input order", grouped, {}, {}});
  rows.back().items.push_back(order_item(Expr::Function{"no_such_function", {}}, OrderDirection::Desc));
  rows.back().want = {"r1", "r2", "r3", "r4", "r5", "r6"};
  rows.push_back({"g then n descending; ties keep arrival order", grouped, {}, {}});
  rows.back().items.push_back(order_item(Expr::column("g")));
  rows.back().items.push_back(order_item(Expr::column("n"), OrderDirection::Desc));
  rows.back().want = {"r6", "r5", "r2", "r4", "r3", "r1"};
  rows.push_back({"an empty list keeps input order", grouped, {}, {}});
  rows.back().want = {"r1", "r2", "r3", "r4", "r5", "r6"};

  for (const Row& r : rows) EXPECT_EQ(sorted_pks(r.rows, r.items), r.want) << r.what;
}

TEST(OrderKeys, TieBreakOrdersRowsEqualOnEveryItem) {
  // As for joined rows: equal ORDER BY values fall back to the pk's bytes.
  std::vector<SortRow> rows = {{"b|2", R"({"v":1})"}, {"a|9", R"({"v":1})"}, {"c|1", R"({"v":0})"},
                           {"a|10", R"({"v":1})"}};
  const std::vector<OrderItem> items = {order_item(Expr::column("v"))};
  OrderKeys keys(items, rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EvalContext ctx(rows[i].pk, rows[i].doc);
    keys.fill(i, ctx);
  }
  apply_order(rows, keys.sorted_order([&rows](std::size_t a, std::size_t b) {
    return compare_bytes(rows[a].pk, rows[b].pk);
  }));
  EXPECT_EQ(pks_in_order(rows), (std::vector<std::string>{"c|1", "a|10", "a|9", "b|2"}));
}

// Sorting never loses or duplicates a row: the output is a permutation.
void expect_permutation(std::vector<SortRow> before, std::vector<SortRow> after) {
  ASSERT_EQ(before.size(), after.size());
  auto key = [](const SortRow& d) { return d.pk; };
  std::vector<std::string> a, b;
  for (const SortRow& d : before) a.push_back(key(d));
  for (const SortRow& d : after) b.push_back(key(d));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

TEST(OrderKeys, MixedNumbersNumericTextsAndNanSortWithoutLosingRows) {
  // No order is asserted: such a column has none. The sort must still end,
  // stay inside its buffers and return every row exactly once.
  std::mt19937 rng(7);
  std::vector<SortRow> rows;
  for (int i = 0; i < 5000; ++i) {
    std::string v;
    switch (rng() % 5) {
      case 0: v = std::to_string(rng() % 100); break;
      case 1: v = "\"" + std::to_string(rng() % 100) + "\""; break;
      case 2: v = "\"NaN\""; break;  // reads as a numeric text
      case 3: v = std::to_string((rng() % 1000) / 7.0); break;
      default: v = "null"; break;
    }
    rows.push_back({"r" + std::to_string(i), R"({"a":)" + v + "}"});
  }
  const std::vector<SortRow> input = rows;
  // A NaN operand: 0 * 'inf' is NaN on every row that has a number.
  const std::vector<OrderItem> items = {
      order_item(Expr::column("a")),
      order_item(Expr::binop(Expr::column("a"), BinOperator::Mul, Expr::string_lit("inf")),
           OrderDirection::Desc)};
  sort_docs(rows, items);
  expect_permutation(input, rows);
}

TEST(OrderKeys, OrderByRandomOverManyRowsReturnsEveryRow) {
  std::vector<SortRow> rows;
  for (int i = 0; i < 100000; ++i) rows.push_back({"r" + std::to_string(i), "{}"});
  const std::vector<SortRow> input = rows;
  const std::vector<OrderItem> items = {order_item(Expr::Function{"RANDOM", {}})};
  sort_docs(rows, items);
  expect_permutation(input, rows);
  EXPECT_NE(pks_in_order(rows), pks_in_order(input));  // 100,000! orders; staying put is no shuffle
}

}  // namespace
}  // namespace nimbrook::sql
