// INSERT throughput through execute_sql: one statement per call, and 1,000
// statements in one BEGIN ... COMMIT text. Reports statements per second
// ("stmts/s", over wall-clock time). Each benchmark writes into a fresh database in a temporary
// directory with the default configuration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "engine/database.h"
#include "sql/exec/executor.h"
#include "temp_database.h"

namespace {

using nimbrook::engine::Database;

// Number of inserts in each BEGIN ... COMMIT text; it also scales the stmts/s counter.
constexpr int kStatementsPerTransaction = 1000;

// A fresh temporary database holding table t; it aborts if the table cannot be created.
class BenchDb {
 public:
  BenchDb() {
    auto created = nimbrook::sql::execute_sql(
        db(), "CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT, n INT)");
    if (!created) std::abort();
  }
  Database& db() { return temp_.db(); }

 private:
  nimbrook::bench::TempDatabase temp_;
};

// For example, i = 3 gives "INSERT INTO t (id, name, n) VALUES ('k3', 'name 3', 3);". The trailing
// semicolon lets statements be joined into one text.
std::string insert_text(std::uint64_t i) {
  return "INSERT INTO t (id, name, n) VALUES ('k" + std::to_string(i) + "', 'name " +
         std::to_string(i) + "', " + std::to_string(i) + ");";
}

void BM_InsertOneStatementPerCall(benchmark::State& state) {
  BenchDb bench;
  std::uint64_t i = 0;
  for (auto _ : state) {
    // `i` keeps rising across iterations, so no primary key repeats.
    auto result = nimbrook::sql::execute_sql(bench.db(), insert_text(i++));
    // The first error ends the loop and reports the executor's message.
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
  }
  state.counters["stmts/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertOneStatementPerCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InsertThousandInOneTransaction(benchmark::State& state) {
  BenchDb bench;
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Building the text is excluded from the timing, so only execution is measured.
    state.PauseTiming();
    std::string text = "BEGIN;";
    for (int s = 0; s < kStatementsPerTransaction; ++s) text += insert_text(i++);
    // No semicolon is needed here, because the last insert already ends with one.
    text += "COMMIT";
    state.ResumeTiming();
    auto result = nimbrook::sql::execute_sql(bench.db(), text);
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
  }
  // Each iteration counts as 1,000 statements.
  state.counters["stmts/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kStatementsPerTransaction,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertThousandInOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
