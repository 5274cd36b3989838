// The database facade from C++: single puts, random point gets and one full
// prefix scan over 16-byte keys with 100-byte values, default configuration;
// and point reads of a key with a long history (every version is kept)
// against a key with one version, in the same database.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "engine/database.h"

namespace nimbrook::engine {
namespace {

constexpr std::uint64_t kForever = UINT64_MAX;

Bytes key_of(std::uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "user:%011llu", static_cast<unsigned long long>(i));
  return Bytes(buf, buf + 16);
}

struct Loaded {
  std::filesystem::path dir;
  std::unique_ptr<Database> db;
  std::uint64_t n;
  explicit Loaded(std::uint64_t count) : n(count) {
    dir = std::filesystem::temp_directory_path() / ("nimbrook-engine-bench-" + std::to_string(count));
    std::filesystem::remove_all(dir);
    db = Database::open(dir.string(), Config{}).value();
    const Bytes value(100, 'v');
    for (std::uint64_t i = 0; i < n; ++i) db->put(key_of(i), value, 0, kForever).value();
  }
  ~Loaded() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_Put(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "nimbrook-engine-bench-put";
  std::filesystem::remove_all(dir);
  auto db = Database::open(dir.string(), Config{}).value();
  const Bytes value(100, 'v');
  std::uint64_t i = 0;
  for (auto _ : state) db->put(key_of(i++), value, 0, kForever).value();
  state.SetItemsProcessed(state.iterations());
  db.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Put)->Iterations(1'000'000)->UseRealTime();

void BM_GetRandom(benchmark::State& state) {
  Loaded loaded(static_cast<std::uint64_t>(state.range(0)));
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto value = loaded.db->get(key_of(rng() % loaded.n)).value();
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRandom)->Arg(200'000)->Arg(1'000'000)->Iterations(200'000)->UseRealTime();

void BM_ScanAll(benchmark::State& state) {
  Loaded loaded(static_cast<std::uint64_t>(state.range(0)));
  const Bytes prefix{'u', 's', 'e', 'r', ':'};
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = loaded.db->scan_prefix(prefix).value().size();
    if (rows != loaded.n) state.SkipWithError("scan lost rows");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_ScanAll)->Arg(200'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A database holding `versions` versions of one key (written one put each,
// through flushes and compactions like any other history) and one version of
// another key.
struct LongHistory {
  std::filesystem::path dir;
  std::unique_ptr<Database> db;
  Bytes long_key = key_of(1);
  Bytes fresh_key = key_of(2);
  explicit LongHistory(std::uint64_t versions) {
    dir = std::filesystem::temp_directory_path() /
          ("nimbrook-engine-bench-history-" + std::to_string(versions));
    std::filesystem::remove_all(dir);
    db = Database::open(dir.string(), Config{}).value();
    const Bytes value(100, 'v');
    for (std::uint64_t i = 0; i < versions; ++i) db->put(long_key, value, 0, kForever).value();
    db->put(fresh_key, value, 0, kForever).value();
  }
  ~LongHistory() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// Reads the key with `state.range(0)` versions, or the fresh key beside it.
void get_in_history(benchmark::State& state, bool long_key) {
  LongHistory history(static_cast<std::uint64_t>(state.range(0)));
  const Bytes& key = long_key ? history.long_key : history.fresh_key;
  for (auto _ : state) {
    auto value = history.db->get(key).value();
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_GetLongHistory(benchmark::State& state) { get_in_history(state, true); }
void BM_GetFreshKeyBesideLongHistory(benchmark::State& state) { get_in_history(state, false); }
BENCHMARK(BM_GetLongHistory)->Arg(5'000)->Arg(60'000)->UseRealTime();
BENCHMARK(BM_GetFreshKeyBesideLongHistory)->Arg(5'000)->Arg(60'000)->UseRealTime();

}  // namespace
}  // namespace nimbrook::engine
BENCHMARK_MAIN();
