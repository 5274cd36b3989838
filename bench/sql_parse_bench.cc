// Parsing speed: statements per second over a mix of typical statements
// (point lookups, joins, grouping, windows, writes and schema statements),
// tokenizing included.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "sql/parser/parser.h"

namespace {

// Twelve statements cycled in order, covering reads, writes, window functions and time-travel
// clauses.
constexpr std::array<std::string_view, 12> kMix = {
    "SELECT doc FROM users WHERE pk = 'u1'",
    "SELECT name, age FROM users WHERE age > 30 AND city IN ('Oslo', 'Bergen') ORDER BY name LIMIT 10",
    "SELECT u.name, o.total FROM users JOIN orders ON u.id = o.user_id WHERE o.total BETWEEN 10 AND 99",
    "SELECT city, COUNT(*) AS n, AVG(age) FROM users GROUP BY city HAVING COUNT(*) > 1 ORDER BY n DESC",
    "SELECT name, rank() OVER (PARTITION BY city ORDER BY age DESC) AS r FROM users",
    "WITH adults AS (SELECT * FROM users WHERE age >= 18) SELECT COUNT(*) FROM adults",
    "SELECT CASE WHEN age < 18 THEN 'minor' ELSE 'adult' END AS kind FROM users FOR SYSTEM_TIME AS OF 42",
    "INSERT INTO users (pk, doc) VALUES ('u7', '{\"name\": \"Ada\", \"age\": 36}')",
    "INSERT INTO metrics (ts, host, value) VALUES (1700000000, 'h1', 0.75) RETURNING *",
    "UPDATE users SET age = age + 1, city = 'Oslo' WHERE pk = 'u7'",
    "DELETE FROM users WHERE age < 0 VALID AT 5",
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL)",
};

// Each iteration parses one statement, and `i` walks the mix round robin. Over many iterations the
// rate averages across all twelve.
void BM_ParseStatementMix(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto parsed = nimbrook::sql::parse_sql(kMix[i]);
    // Any statement of the mix that fails to parse marks the run as an error rather than silently
    // measuring error paths.
    if (!parsed) state.SkipWithError("statement of the mix failed to parse");
    benchmark::DoNotOptimize(parsed);
    i = (i + 1) % kMix.size();
  }
  // statements/s is iterations divided by elapsed time.
  state.counters["statements/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseStatementMix);

}  // namespace

BENCHMARK_MAIN();
