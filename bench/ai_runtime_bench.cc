// Put throughput with the background insight runtime on and off, in one run.
// With it on every put goes through its shard's thread (a subscribed shard
// declines the caller-thread path) and the shard threads also take the
// runtime's write batches; with it off puts take the caller-thread path.
// A third mode, off without group commit, sends every put through its shard
// thread without the runtime: it separates the cost of that path from the
// cost of the runtime's own records.
//
// Counters: puts/s (items_per_second); `lag` = puts acknowledged but not yet
// written back as insights when the writers finish; `drain_ms` = how long
// the close then takes (it writes back everything announced).
//
//   build/ai_runtime_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_runtime.h"
#include "engine/database.h"

namespace nimbrook::ai {
namespace {

using engine::Bytes;
using engine::Database;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPuts = 200'000;

Bytes key_of(std::uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "user:%011llu", static_cast<unsigned long long>(i));
  return Bytes(buf, buf + 16);
}

// About 100-byte JSON documents; some match keywords, most do not.
std::vector<Bytes> sample_values() {
  const char* statuses[] = {"ok", "payment failed", "shipped", "timeout on retry", "pending",
                            "refund requested", "delivered", "login from new device"};
  std::vector<Bytes> out;
  for (int i = 0; i < 64; ++i) {
    const std::string doc = R"({"order":)" + std::to_string(1000 + i) + R"(,"status":")" +
                            statuses[i % 8] + R"(","amount":)" + std::to_string(i * 3) +
                            R"(.5,"region":"eu-west-1","customer":"c)" + std::to_string(i) + "\"}";
    out.emplace_back(doc.begin(), doc.end());
  }
  return out;
}

enum Mode : std::int64_t { kOff = 0, kOn = 1, kOffShardThread = 2 };

// Arg 0: the Mode; arg 1: writer threads.
void BM_Put(benchmark::State& state) {
  const bool runtime_on = state.range(0) == kOn;
  const int writers = static_cast<int>(state.range(1));
  const std::vector<Bytes> values = sample_values();
  double lag = 0, drain_ms = 0;
  for (auto _ : state) {
    const auto dir = std::filesystem::temp_directory_path() / "nimbrook-ai-runtime-bench";
    std::filesystem::remove_all(dir);
    Config config;
    config.ai_runtime_enabled = runtime_on;
    config.group_commit_enabled = state.range(0) != kOffShardThread;
    auto stats = std::make_shared<SharedAiRuntimeStats>();
    auto db = Database::open(dir.string(), config, ai_runtime_starter({stats, {}})).value();

    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (std::uint64_t i = w; i < kPuts; i += writers) {
          db->put(key_of(i), values[i % values.size()], 0, UINT64_MAX).value();
        }
      });
    }
    for (auto& t : threads) t.join();
    const auto written = Clock::now();
    lag = runtime_on ? static_cast<double>(kPuts - stats->snapshot().insights_written) : 0;
    db.reset();
    const auto closed = Clock::now();
    if (runtime_on && stats->snapshot().insights_written != kPuts) {
      state.SkipWithError("the runtime lost insights");
    }
    state.SetIterationTime(std::chrono::duration<double>(written - start).count());
    drain_ms = std::chrono::duration<double, std::milli>(closed - written).count();
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPuts));
  state.counters["lag"] = lag;
  state.counters["drain_ms"] = drain_ms;
}
BENCHMARK(BM_Put)
    ->ArgNames({"mode", "writers"})
    ->Args({kOff, 1})
    ->Args({kOn, 1})
    ->Args({kOffShardThread, 1})
    ->Args({kOff, 4})
    ->Args({kOn, 4})
    ->Args({kOffShardThread, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrook::ai
BENCHMARK_MAIN();
