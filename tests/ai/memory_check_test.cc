// The memory checks made before entering the language-model library.
#include "ai/memory_check.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace nimbrook::ai {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;  // they reserve more address space than any limit leaves
#else
constexpr bool kUnderSanitizer = false;
#endif

std::uint64_t address_space_in_use() {
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * 4096;
}

TEST(MemoryCheck, OmpStackSizesAreReadAsLibgompReadsThem) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"64", 64 << 10},  // kibibytes when no unit
      {"512b", 512},
      {"512B", 512},
      {"16k", 16 << 10},
      {"16 K", 16 << 10},
      {" 64M ", 64 * kMiB},
      {"2g", std::uint64_t{2} << 30},
      {"0", 0},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"-1", std::nullopt},
      {"12T", std::nullopt},
      {"1MB", std::nullopt},
      {"1 M 2", std::nullopt},
      {"18446744073709551615", std::nullopt},  // past 64 bits once in bytes
      {"99999999999999999999", std::nullopt},  // past 64 bits as a number
      {"17179869183G", std::uint64_t{17179869183} << 30},
      {"17179869184G", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_omp_stack_size(c.text), c.bytes) << c.text;
}

// Run in a child: the limit is process-wide.
void check_against_an_address_space_limit() {
  const rlimit limit{static_cast<rlim_t>(address_space_in_use() + 64 * kMiB), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
  if (!memory_available(0) || !memory_available(32 * kMiB)) std::exit(3);
  if (memory_available(96 * kMiB) || memory_available(UINT64_MAX)) std::exit(4);
  // The check holds nothing: what it tried is there to take after it.
  std::vector<char*> taken;
  for (int i = 0; i < 3; ++i) {
    if (!memory_available(32 * kMiB)) std::exit(5);
    taken.push_back(new char[12 * kMiB]);
  }
  if (memory_available(32 * kMiB)) std::exit(6);
  std::exit(0);
}

TEST(MemoryCheckDeathTest, OnlyWhatTheAddressSpaceLimitLeavesIsAvailable) {
  if (kUnderSanitizer) GTEST_SKIP() << "needs a build without sanitizers";
  EXPECT_EXIT(check_against_an_address_space_limit(), ::testing::ExitedWithCode(0), "");
}

void check_thread_bytes_follow_omp_stack_size() {
  ::unsetenv("GOMP_STACKSIZE");
  ::setenv("OMP_STACKSIZE", "1g", 1);
  if (new_thread_bytes() < (std::uint64_t{1} << 30)) std::exit(2);
  // An unreadable value is ignored, as libgomp ignores it; GOMP_STACKSIZE is
  // read then.
  ::setenv("OMP_STACKSIZE", "a lot", 1);
  const std::uint64_t by_default = new_thread_bytes();
  if (by_default >= (std::uint64_t{1} << 30) || by_default < 16 * 1024) std::exit(3);
  ::setenv("GOMP_STACKSIZE", "2048M", 1);
  if (new_thread_bytes() < (std::uint64_t{2} << 30)) std::exit(4);
  std::exit(0);
}

TEST(MemoryCheckDeathTest, ThreadBytesFollowTheStackSizeLibgompIsAskedFor) {
  EXPECT_EXIT(check_thread_bytes_follow_omp_stack_size(), ::testing::ExitedWithCode(0), "");
}

// Keeps an allocation from being optimised away.
char* volatile kept_allocation = nullptr;

TEST(MemoryCheck, HeapInUseCountsWhatIsAllocatedUntilItIsFreed) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizers replace malloc";
  const std::uint64_t before = heap_bytes_in_use();
  if (before == 0) GTEST_SKIP() << "the C library cannot tell";
  char* small = new char[4096];
  char* large = new char[8 * kMiB];  // a mapped chunk of its own
  kept_allocation = small;
  kept_allocation = large;
  const std::uint64_t held = heap_bytes_in_use();
  EXPECT_GE(held, before + 8 * kMiB + 4096);
  delete[] large;
  delete[] small;
  EXPECT_LT(heap_bytes_in_use(), held - 8 * kMiB + 4096);
}

}  // namespace
}  // namespace nimbrook::ai
