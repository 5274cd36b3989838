// Edge-coverage feedback for libFuzzer when the code is built by GCC.
// GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at the
// start of every basic block; this file maps each caller address onto a
// table of 8-bit counters that libFuzzer reads as inline counters. (The
// libFuzzer archive's own trace_pc refuses to run, so the build links a copy
// of the archive in which that symbol is weak.) Compiled without coverage.
#include <cstddef>
#include <cstdint>

extern "C" {

void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {
constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(4096) std::uint8_t g_counters[kCounters];
}  // namespace

__attribute__((constructor)) static void nimbrook_register_coverage_counters() {
  __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
}

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++g_counters[(pc ^ (pc >> 18)) & (kCounters - 1)];
}

// GCC also reports floating-point comparisons, which libFuzzer does not use.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
