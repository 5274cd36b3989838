// Table file throughput: build, point lookups that hit and miss, and full
// iteration, each reported in entries (or lookups) per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hasher.h"
#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/block_cache.h"
#include "storage/sstable_builder.h"
#include "storage/sstable_reader.h"

namespace nimbrook::storage {
namespace {

// Target block size handed to the builder, in bytes (16 KiB).
constexpr std::uint64_t kBlockBytes = 16384;
// Filter bits per key handed to the builder.
constexpr std::uint64_t kBitsPerKey = 10;
constexpr int kEntries = 100000;

// "user/" plus eight zero-padded digits; for example, 42 gives "user/00000042". The padding keeps
// byte order equal to numeric order, and snprintf's return gives the length.
std::vector<std::uint8_t> user_key(int i) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "user/%08d", i);
  return {buf, buf + n};
}

// Keys are made in ascending order with sequence 1 + i, each with the same document encoded with 0
// and UINT64_MAX.
std::vector<SsTableEntry> make_entries() {
  std::vector<SsTableEntry> entries;
  entries.reserve(kEntries);
  const std::string text = R"({"name":"sensor","reading":21.5,"unit":"C","ok":true})";
  const std::vector<std::uint8_t> doc(text.begin(), text.end());
  for (int i = 0; i < kEntries; ++i) {
    entries.emplace_back(
        ledger::encode_internal_key(user_key(i), 1 + static_cast<std::uint64_t>(i)),
        ledger::FactValue::encode(0, UINT64_MAX, doc));
  }
  return entries;
}

// A unique directory from mkdtemp, removed with its contents on destruction; removal errors are
// ignored.
class BenchDir {
 public:
  BenchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "nimbrook-bench-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// Built once and shared by the build benchmark and the table reader.
const std::vector<SsTableEntry>& entries() {
  static const std::vector<SsTableEntry> all = make_entries();
  return all;
}

// One built file shared by the read benchmarks.
const SsTableReader& table() {
  // `dir` is initialized before `reader`, so at exit `reader` is destroyed first and the file is
  // still present while it closes.
  static BenchDir dir;
  static const SsTableReader reader = [] {
    const std::string path = dir.path("bench.sst");
    if (!build_sstable(path, entries(), kBlockBytes, kBitsPerKey, FnvMixHasher{})) std::abort();
    return std::move(SsTableReader::open(path)).value();
  }();
  return reader;
}

void BM_SsTableBuild(benchmark::State& state) {
  BenchDir dir;
  const FnvMixHasher hasher;
  for (auto _ : state) {
    // Every iteration rebuilds the same file path from the same 100,000 entries.
    auto built = build_sstable(dir.path("build.sst"), entries(), kBlockBytes, kBitsPerKey, hasher);
    if (!built) state.SkipWithError(built.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_SsTableBuild)->Unit(benchmark::kMillisecond);

void BM_SsTableGetHit(benchmark::State& state) {
  const SsTableReader& reader = table();
  const FnvMixHasher hasher;
  // A 32 MiB cache local to this benchmark, so it starts empty.
  BlockCache cache(33554432);
  std::uint64_t i = 0, found = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100,000, so each run of 100,000 lookups visits every key once in
    // scattered order: 0, 7919, 15838, ...
    const auto key = user_key(static_cast<int>((i++ * 7919) % kEntries));
    // A read point of UINT64_MAX sees every entry, since their sequences run from 1 to 100,000.
    auto got = reader.get_visible(key, UINT64_MAX, std::nullopt, hasher, cache);
    // A lookup counts only when it returns a value.
    found += got && got->value ? 1 : 0;
  }
  // Every probed key exists, so the hit count must equal the number of lookups.
  if (found != i) state.SkipWithError("a present key was not found");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SsTableGetHit);

void BM_SsTableGetMiss(benchmark::State& state) {
  const SsTableReader& reader = table();
  const FnvMixHasher hasher;
  BlockCache cache(33554432);
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Interleaved with the stored keys, so that filter false positives still
    // search a real candidate block.
    auto key = user_key(static_cast<int>((i++ * 7919) % kEntries));
    // "user/00007919x" sorts just after "user/00007919" and before the next key, so it is absent
    // but falls inside a real block's range.
    key.push_back('x');
    benchmark::DoNotOptimize(reader.get_visible(key, UINT64_MAX, std::nullopt, hasher, cache));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SsTableGetMiss);

void BM_SsTableIterAll(benchmark::State& state) {
  const SsTableReader& reader = table();
  for (auto _ : state) {
    // A full read must return exactly the 100,000 built entries.
    auto all = reader.iter_all_entries();
    if (!all || all->size() != static_cast<std::size_t>(kEntries))
      state.SkipWithError("iteration failed");
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_SsTableIterAll)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrook::storage

BENCHMARK_MAIN();
