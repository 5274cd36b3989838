/*
 * Tells whether memory can be had now by mapping it and dropping it at once. Also sizes one more
 * thread from glibc's default thread attributes and the OpenMP stack variables, and reads heap
 * usage. parse_omp_stack_size feeds new_thread_bytes through the environment lookup below.
 */
#include "ai/memory_check.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace nimbrook::ai {

namespace {

// Glibc's stacks when the process's default attributes cannot be read.
constexpr std::uint64_t kFallbackStackBytes = 8 << 20;
constexpr std::uint64_t kFallbackGuardBytes = 4 << 10;

bool is_omp_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim_omp_spaces(std::string_view text) {
  while (!text.empty() && is_omp_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_omp_space(text.back())) text.remove_suffix(1);
  return text;
}

std::uint64_t omp_stack_bytes_asked() {
  // OMP_STACKSIZE wins, and GOMP_STACKSIZE is read only when the first is unset or does not parse.
  // The result is 0 when neither gives a size, which loses to any stack in new_thread_bytes.
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (std::optional<std::uint64_t> bytes = parse_omp_stack_size(value)) return *bytes;
  }
  return 0;
}

}  // namespace

bool memory_available(std::uint64_t bytes) {
  if (bytes == 0) return true;
  // A size past size_t, possible on 32-bit targets, cannot be mapped at all.
  if (bytes > SIZE_MAX) return false;
  void* probe = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, static_cast<std::size_t>(bytes));
  return true;
}

void release_free_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::optional<std::uint64_t> parse_omp_stack_size(std::string_view text) {
  text = trim_omp_spaces(text);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[digits] - '0');
    // A number past 64 bits is refused before it is multiplied: "18446744073709551616" fails at
    // its last digit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (digits == 0) return std::nullopt;
  const std::string_view unit = trim_omp_spaces(text.substr(digits));
  // No unit means kilobytes: "512" gives 512 << 10 = 524288.
  int shift = 10;
  if (!unit.empty()) {
    // "1.5M" leaves ".5M" here, three bytes, and is refused.
    if (unit.size() != 1) return std::nullopt;
    switch (std::tolower(static_cast<unsigned char>(unit.front()))) {
      case 'b': shift = 0; break;
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      default: return std::nullopt;
    }
  }
  // The shift must keep every bit. 2^34 with unit G would need 2^64, and it is refused.
  if (((value << shift) >> shift) != value) return std::nullopt;
  return value << shift;
}

std::uint64_t new_thread_bytes() {
  std::uint64_t stack = kFallbackStackBytes;
  std::uint64_t guard = kFallbackGuardBytes;
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    std::size_t size = 0;
    // A zero stack size keeps the fallback, while a zero guard is taken as given.
    if (::pthread_attr_getstacksize(&attr, &size) == 0 && size != 0) stack = size;
    if (::pthread_attr_getguardsize(&attr, &size) == 0) guard = size;
    ::pthread_attr_destroy(&attr);
  }
#endif
  // Example: an 8 MiB default stack, a 4 KiB guard and OMP_STACKSIZE=16M give 16777216 + 4096 =
  // 16781312 bytes.
  return std::max(stack, omp_stack_bytes_asked()) + guard;
}

std::uint64_t heap_bytes_in_use() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  const struct mallinfo2 info = ::mallinfo2();
  // Bytes handed out from the arenas plus bytes in chunks served by their own mappings.
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

}  // namespace nimbrook::ai
