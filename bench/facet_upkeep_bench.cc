// The CPU of full-text and time-series upkeep for one insert into a long
// record: merging a pk into a posting list of N pks and appending a point to
// a bucket of N points, appending to the encoded record as it stands
// (fast 1) and by decoding, changing and encoding it (fast 0). No storage
// involved.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "facet/fts.h"
#include "facet/timeseries.h"

namespace {

namespace fts = nimbrook::facet::fts;
namespace ts = nimbrook::facet::timeseries;

std::string posting_list(int n) {
  std::vector<std::string> pks;
  for (int i = 0; i < n; ++i) pks.push_back("k" + std::to_string(100000000 + i));
  return fts::encode_posting_list(pks);
}

std::string bucket(int n) {
  ts::Bucket b;
  for (int i = 0; i < n; ++i) b.points.push_back({static_cast<std::uint64_t>(i), 20.5 + i % 7});
  return b.encode();
}

void MergePosting(benchmark::State& state) {
  const std::string list = posting_list(static_cast<int>(state.range(0)));
  const bool fast = state.range(1) == 1;
  for (auto _ : state) {
    if (fast) {
      benchmark::DoNotOptimize(fts::merge_posting(list, "k999999999"));
    } else {
      benchmark::DoNotOptimize(fts::merge_posting_by_decoding(list, "k999999999"));
    }
  }
}
BENCHMARK(MergePosting)->ArgsProduct({{100, 5000}, {1, 0}})->ArgNames({"pks", "fast"});

void AppendPoint(benchmark::State& state) {
  const std::string encoded = bucket(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (state.range(1) == 1) {
      benchmark::DoNotOptimize(ts::append_to_encoded_bucket(encoded, {7, 1.5}));
    } else {
      auto decoded = ts::Bucket::decode(encoded);
      decoded->points.push_back({7, 1.5});
      benchmark::DoNotOptimize(decoded->encode());
    }
  }
}
BENCHMARK(AppendPoint)->ArgsProduct({{100, 5000}, {1, 0}})->ArgNames({"points", "fast"});

}  // namespace

BENCHMARK_MAIN();
