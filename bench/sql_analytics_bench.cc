// Analytic SELECTs through execute_sql over 100,000 JSON documents (the
// documents of bench/python/compare_analytics.py), without the Python layer:
// a plain scan as the baseline, GROUP BY with count and avg, ORDER BY a
// field DESC LIMIT 10, ROW_NUMBER over a partition, and a 10,000 x 10,000
// join on the pk. Reports rows read per second ("rows/s"). The database is
// filled once, in a temporary directory with the default configuration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/database.h"
#include "sql/exec/executor.h"
#include "temp_database.h"

namespace {

// Rows read by each query over `docs`: the scan, grouping, ordering and window benchmarks all pass
// this count.
constexpr int kDocuments = 100'000;
// The first 10,000 documents are also written to `l` and `r`, so the join reads 2 x 10,000 =
// 20,000 rows.
constexpr int kJoinRows = 10'000;
// Chosen by i % 5, so each of the five cities holds 20,000 documents and GROUP BY city yields five
// groups.
constexpr const char* kCities[] = {"Lisbon", "Oslo", "Kyoto", "Quito", "Perth"};

class AnalyticsDb {
 public:
  // Creates the tables through SQL, then writes the documents straight to engine keys
  // "table/<name>/<pk>" rather than by INSERT. Any failure aborts, since no benchmark could run.
  AnalyticsDb() {
    if (!run("CREATE TABLE docs (pk TEXT PRIMARY KEY); CREATE TABLE l (pk TEXT PRIMARY KEY); "
             "CREATE TABLE r (pk TEXT PRIMARY KEY)")) {
      std::abort();
    }
    // A fixed seed makes the scores, and so the ORDER BY and ROW_NUMBER results, the same on every
    // run.
    std::mt19937_64 rnd(11);
    std::uniform_int_distribution<int> score(0, 999'999);
    for (int i = 0; i < kDocuments; ++i) {
      // "user" plus nine digits plus the terminator is 14 bytes; for example, i = 42 gives
      // "user000000042".
      char pk[16];
      std::snprintf(pk, sizeof pk, "user%09d", i);
      // Ages run 20..69, `active` alternates, and the score is a draw from 0..999,999 divided by
      // 1000, printed with six decimals.
      const std::string doc = R"({"name":"user )" + std::to_string(i) +
                              R"(","age":)" + std::to_string(20 + i % 50) + R"(,"city":")" +
                              kCities[i % 5] + R"(","tags":["a","b","c"],"active":)" +
                              (i % 2 == 0 ? "true" : "false") + R"(,"score":)" +
                              std::to_string(score(rnd) / 1000.0) + "}";
      put(std::string("table/docs/") + pk, doc);
      // Both join tables get the same pk and document, so every row of `l` matches exactly one row
      // of `r`.
      if (i < kJoinRows) {
        put(std::string("table/l/") + pk, doc);
        put(std::string("table/r/") + pk, doc);
      }
    }
  }

  // Reports only whether the statement succeeded; any result rows are discarded.
  bool run(const std::string& sql) {
    return nimbrook::sql::execute_sql(temp_.db(), sql).has_value();
  }

 private:
  // Views the key string's bytes in place and copies the value into Bytes for the engine's put.
  void put(const std::string& key, const std::string& value) {
    const nimbrook::engine::ByteView k(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    if (!temp_.db().put(k, nimbrook::engine::Bytes(value.begin(), value.end()), 0, UINT64_MAX)) {
      std::abort();
    }
  }

  nimbrook::bench::TempDatabase temp_;
};

// A function-local static, filled on first use and shared by every benchmark in the process.
// run_query calls it before its timed loop.
AnalyticsDb& shared_db() {
  static AnalyticsDb db;
  return db;
}

// Runs `sql` once per iteration and stops at the first failure, using the SQL text as the skip
// message. rows/s is iterations x rows_read divided by elapsed time; for example, 5 scans in one
// second give 500,000 rows/s.
void run_query(benchmark::State& state, const char* sql, int rows_read) {
  AnalyticsDb& db = shared_db();
  for (auto _ : state) {
    if (!db.run(sql)) {
      state.SkipWithError(sql);
      break;
    }
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * rows_read, benchmark::Counter::kIsRate);
}

void BM_ScanCountStar(benchmark::State& state) {
  run_query(state, "SELECT count(*) FROM docs", kDocuments);
}
void BM_GroupByCountAvg(benchmark::State& state) {
  run_query(state, "SELECT city, count(*) AS n, avg(age) AS a FROM docs GROUP BY city", kDocuments);
}
void BM_OrderByDescLimit10(benchmark::State& state) {
  run_query(state, "SELECT pk, doc FROM docs ORDER BY score DESC LIMIT 10", kDocuments);
}
void BM_RowNumberOverPartition(benchmark::State& state) {
  run_query(state,
            "SELECT pk, ROW_NUMBER() OVER (PARTITION BY city ORDER BY score DESC) AS rn FROM docs",
            kDocuments);
}
// Counts the rows of both sides, which are read for the join.
void BM_PkJoin(benchmark::State& state) {
  run_query(state, "SELECT pk, l.age AS age, r.city AS city FROM l JOIN r ON l.pk = r.pk",
            2 * kJoinRows);
}

BENCHMARK(BM_ScanCountStar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GroupByCountAvg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrderByDescLimit10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RowNumberOverPartition)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PkJoin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
