// Evaluation and ordering speed: WHERE filtering over document rows (one
// lazy parse per row), ORDER BY over n rows (each comparison re-evaluates
// both sides), and LIKE with many % runs on a long text.
#include <benchmark/benchmark.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/eval/like.h"
#include "sql/exec/order_keys.h"
#include "sql/parser/parser.h"

namespace {

using namespace nimbrook::sql;

// Wraps the expression in a SELECT so the full parser handles it, then returns the first select
// item's expression; `text` must be one expression.
Expr parse_expr(const std::string& text) {
  auto parsed = parse_sql("SELECT " + text + " AS v FROM t");
  const auto& items = parsed->as<Statement::Select>().items;
  return std::get<SelectItem::ExprItem>(items.at(0).node).expr;
}

// Names use i * 7919 % n, so their order differs from row order, and ages use i * 31 % 97, which
// spans 0..96. For example, with n = 1000, row 1 is named user919 and is 31 years old.
std::vector<VisibleRow> make_rows(std::size_t n) {
  std::vector<VisibleRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back({"r" + std::to_string(i),
                    R"({"name":"user)" + std::to_string(i * 7919 % n) + R"(","age":)" +
                        std::to_string(i * 31 % 97) + R"(,"city":"Oslo"})"});
  }
  return rows;
}

void BM_FilterRows(benchmark::State& state) {
  const std::vector<VisibleRow> rows = make_rows(static_cast<std::size_t>(state.range(0)));
  // Every row is in Oslo and ages cover 0..96, so about 66 of every 97 rows pass.
  const Expr where = parse_expr("age > 30 AND city = 'Oslo'");
  for (auto _ : state) {
    auto kept = filter_rows(rows, where);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FilterRows)->Arg(1000)->Arg(100000);

void BM_OrderBy(benchmark::State& state) {
  const std::vector<VisibleRow> rows = make_rows(static_cast<std::size_t>(state.range(0)));
  // Orders by age descending, with name ascending breaking ties.
  const std::vector<OrderItem> items = {{parse_expr("age"), OrderDirection::Desc},
                                        {parse_expr("name"), OrderDirection::Asc}};
  for (auto _ : state) {
    // Rebuilt each iteration so every sort starts from the unsorted order; building the views is
    // timed too.
    std::pmr::vector<RowView> sorted;
    for (const VisibleRow& row : rows) sorted.push_back(row.view());
    sort_rows(sorted, items);
    benchmark::DoNotOptimize(sorted);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrderBy)->Arg(1000)->Arg(10000);

void BM_LikeManyPercentRuns(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "%a";
  pattern += "b";  // never matches: the worst case
  // The text is all 'a', so each % run can match at many places and no position ever finds the
  // final 'b'.
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(like_match(text, pattern));
  // Reports bytes processed as the text length per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LikeManyPercentRuns)->Arg(10000);

}  // namespace
BENCHMARK_MAIN();
