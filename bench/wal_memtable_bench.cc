// Write-path throughput of one shard's in-memory and on-disk halves: memtable
// inserts, and log appends with no sync, the default sync interval and a sync
// per record. Reports items per second. The log lives in a fresh directory
// under the system's temporary directory (TMPDIR).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/memtable.h"
#include "storage/wal.h"

namespace nimbrook {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes user_key(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "user:%011llu", static_cast<unsigned long long>(i));
  return Bytes(buf, buf + 16);
}

Bytes json_value(std::uint64_t i) {
  std::string doc = R"({"id":)" + std::to_string(i) +
                    R"(,"name":"benchmark row","tags":["a","b"],"score":0.75,"pad":")";
  doc.resize(98, 'x');
  doc += "\"}";
  return Bytes(doc.begin(), doc.end());
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "nimbrook-bench-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// Inserts N versions (16-byte keys, ~100-byte values) into a fresh memtable,
// keys in shuffled order when the second argument is 1.
void BM_MemtableInsert(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::vector<std::uint64_t> order(n);
  for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
  if (state.range(1) == 1) std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
  std::vector<std::pair<Bytes, Bytes>> entries;
  entries.reserve(n);
  for (std::uint64_t i : order) {
    entries.emplace_back(ledger::encode_internal_key(user_key(i), i + 1),
                         ledger::FactValue::encode(0, ~0ULL, json_value(i)));
  }
  for (auto _ : state) {
    state.PauseTiming();
    storage::Memtable memtable;
    state.ResumeTiming();
    for (const auto& [key, value] : entries) memtable.insert(key, value);
    benchmark::DoNotOptimize(memtable.approx_bytes());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_MemtableInsert)
    ->ArgsProduct({{100000}, {0, 1}})
    ->ArgNames({"n", "shuffled"})
    ->Unit(benchmark::kMillisecond);

// Appends one record frame per iteration; the argument is the sync interval
// (0: never sync).
void BM_WalAppend(benchmark::State& state) {
  ScratchDir dir;
  const auto every = static_cast<std::uint64_t>(state.range(0));
  auto wal = storage::Wal::open(dir.path("bench.wal"), every == 0 ? ~0ULL : every);
  if (!wal) {
    state.SkipWithError(wal.error().to_string().c_str());
    return;
  }
  const Bytes value = ledger::FactValue::encode(0, ~0ULL, json_value(7));
  std::uint64_t ts = 0;
  for (auto _ : state) {
    ++ts;
    ledger::FactWrite write{std::nullopt, std::nullopt,
                            ledger::encode_internal_key(user_key(ts), ts), value};
    if (auto appended = (*wal)->append(write); !appended) {
      state.SkipWithError(appended.error().to_string().c_str());
      break;
    }
    if (ts % 200000 == 0) {  // keep the file small
      state.PauseTiming();
      if (!(*wal)->truncate()) state.SkipWithError("truncate failed");
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time: with syncs most of the cost is waiting for the device.
BENCHMARK(BM_WalAppend)->Arg(0)->Arg(128)->Arg(1)->ArgName("sync_every")->UseRealTime();

}  // namespace
}  // namespace nimbrook

BENCHMARK_MAIN();
