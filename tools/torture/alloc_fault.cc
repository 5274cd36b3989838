/*
 * Replaces every global operator new and delete with a pass-through to malloc, posix_memalign and
 * free. While armed, it numbers each allocation of a thread not marked exempt and fails the one
 * numbered fail_at, or, under a lasting plan, every one from it on. The first thread to fail
 * records its raw stack, which first_failure_stack later turns into file and offset strings. The
 * counters are shared by all threads and reset only by arm_alloc_faults, so a driver arms, runs,
 * disarms and then reads them.
 */
#include "torture/alloc_fault.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace nimbrook::torture {
namespace {

std::atomic<bool> g_alloc_armed{false};
std::atomic<std::uint64_t> g_alloc_fail_at{0};
std::atomic<bool> g_alloc_lasting{false};
std::atomic<std::uint64_t> g_alloc_counted{0};
std::atomic<std::uint64_t> g_alloc_failed{0};
std::atomic<std::uint64_t> g_alloc_freed{0};
// Whether this thread's allocations are left out of the count. A plain
// thread_local bool is constant-initialised: reading it never allocates.
thread_local bool t_alloc_exempt = false;

// The stack of the first failure: written once per arm by the thread that
// failed first, read after disarming.
constexpr int kMaxFrames = 32;
void* g_failure_frames[kMaxFrames];
std::atomic<int> g_failure_depth{0};
std::atomic<bool> g_failure_claimed{false};

// Whether this allocation is to fail. Only called while armed.
bool alloc_should_fail() {
  if (t_alloc_exempt) return false;
  // Numbers start at 1 for the first counted allocation after arming. With fail_at 3 and a passing
  // plan, n = 1 and 2 succeed, 3 fails, and 4 and later succeed again; with a lasting plan, 3 and
  // every later n fail.
  const std::uint64_t n = g_alloc_counted.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t k = g_alloc_fail_at.load(std::memory_order_relaxed);
  if (k == 0 || n < k || (n > k && !g_alloc_lasting.load(std::memory_order_relaxed))) return false;
  g_alloc_failed.fetch_add(1, std::memory_order_relaxed);
  // backtrace() uses malloc, never operator new, so it cannot come back here.
  if (!g_failure_claimed.exchange(true, std::memory_order_acq_rel)) {
    g_failure_depth.store(backtrace(g_failure_frames, kMaxFrames), std::memory_order_release);
  }
  return true;
}

void* alloc_or_null(std::size_t size) noexcept {
  if (g_alloc_armed.load(std::memory_order_relaxed) && alloc_should_fail()) return nullptr;
  // A zero-byte request still takes one byte, so operator new gets a non-null pointer distinct
  // from the others.
  return std::malloc(size == 0 ? 1 : size);
}

void* aligned_alloc_or_null(std::size_t size, std::align_val_t alignment) noexcept {
  if (g_alloc_armed.load(std::memory_order_relaxed) && alloc_should_fail()) return nullptr;
  void* p = nullptr;
  // posix_memalign takes only alignments that are multiples of sizeof(void*), so smaller ones are
  // raised; a real failure also returns nullptr but is not counted as injected.
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  return ::posix_memalign(&p, align, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void free_counted(void* p) noexcept {
  // Frees are counted under the same conditions as allocations, so counted_frees and
  // counted_allocations can be compared.
  if (p != nullptr && g_alloc_armed.load(std::memory_order_relaxed) && !t_alloc_exempt) {
    g_alloc_freed.fetch_add(1, std::memory_order_relaxed);
  }
  // free releases blocks from both malloc and posix_memalign, so every delete form can share this.
  std::free(p);
}

void* alloc_or_throw(std::size_t size) {
  void* p = alloc_or_null(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* aligned_alloc_or_throw(std::size_t size, std::align_val_t alignment) {
  void* p = aligned_alloc_or_null(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void arm_alloc_faults(AllocFaultPlan plan) {
  // The first backtrace() loads the unwinder; it is done here, not inside a
  // failing allocation.
  static const bool unwinder_loaded = [] {
    void* frame[1];
    return backtrace(frame, 1) >= 0;
  }();
  static_cast<void>(unwinder_loaded);
  // Counters and the failure record start from zero for each arm; the flag is raised only after
  // the plan is in place.
  g_alloc_counted.store(0, std::memory_order_relaxed);
  g_alloc_failed.store(0, std::memory_order_relaxed);
  g_alloc_freed.store(0, std::memory_order_relaxed);
  g_failure_depth.store(0, std::memory_order_relaxed);
  g_failure_claimed.store(false, std::memory_order_relaxed);
  g_alloc_fail_at.store(plan.fail_at, std::memory_order_relaxed);
  g_alloc_lasting.store(plan.lasting, std::memory_order_relaxed);
  g_alloc_armed.store(true, std::memory_order_seq_cst);
}

void disarm_alloc_faults() { g_alloc_armed.store(false, std::memory_order_seq_cst); }

bool alloc_faults_armed() { return g_alloc_armed.load(std::memory_order_relaxed); }

std::uint64_t counted_allocations() { return g_alloc_counted.load(std::memory_order_relaxed); }

std::uint64_t counted_frees() { return g_alloc_freed.load(std::memory_order_relaxed); }

std::uint64_t injected_alloc_failures() { return g_alloc_failed.load(std::memory_order_relaxed); }

std::vector<std::string> first_failure_stack() {
  // Keeps the strings and vector built here out of the counts and out of failure, should this run
  // while armed.
  AllocExempt exempt;
  // Pairs with the release store made by the first failing thread; a depth of 0 yields an empty
  // vector.
  const int depth = g_failure_depth.load(std::memory_order_acquire);
  std::vector<std::string> frames;
  for (int i = 0; i < depth; ++i) {
    // The offset in its file, which addr2line names even for a static
    // function of a position-independent program.
    Dl_info info{};
    // The frame's address minus the base of the object holding it: a frame at 0x555500001234 in an
    // object loaded at 0x555500000000 becomes "0x1234".
    const auto address = reinterpret_cast<std::uintptr_t>(g_failure_frames[i]);
    // A frame that dladdr cannot place still gives one line, so the lines stay in step with the
    // frames.
    if (::dladdr(g_failure_frames[i], &info) == 0 || info.dli_fname == nullptr) {
      frames.push_back("?");
      continue;
    }
    char offset[32];
    std::snprintf(
        offset, sizeof offset, "0x%jx",
        static_cast<std::uintmax_t>(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    frames.push_back(std::string(info.dli_fname) + " " + offset);
  }
  return frames;
}

template <bool kCounted>
AllocCountingScope<kCounted>::AllocCountingScope() : was_exempt_(t_alloc_exempt) {
  // Saving the flag lets scopes nest: an AllocExempt inside an AllocCounted sets the flag to true,
  // and its end restores false.
  t_alloc_exempt = !kCounted;
}

template <bool kCounted>
AllocCountingScope<kCounted>::~AllocCountingScope() {
  t_alloc_exempt = was_exempt_;
}

template class AllocCountingScope<false>;
template class AllocCountingScope<true>;

}  // namespace nimbrook::torture

// The replacements. Every form is replaced, so that no allocation of the
// program escapes the count and every pointer is freed by the function that
// matches its allocation.
void* operator new(std::size_t size) { return nimbrook::torture::alloc_or_throw(size); }
void* operator new[](std::size_t size) { return nimbrook::torture::alloc_or_throw(size); }
// The nothrow forms return nullptr for an injected failure instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return nimbrook::torture::alloc_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return nimbrook::torture::alloc_or_null(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return nimbrook::torture::aligned_alloc_or_throw(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return nimbrook::torture::aligned_alloc_or_throw(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return nimbrook::torture::aligned_alloc_or_null(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return nimbrook::torture::aligned_alloc_or_null(size, alignment);
}

// Each delete form ignores its size, alignment or nothrow argument and ends in free_counted.
void operator delete(void* p) noexcept { nimbrook::torture::free_counted(p); }
void operator delete[](void* p) noexcept { nimbrook::torture::free_counted(p); }
void operator delete(void* p, std::size_t) noexcept { nimbrook::torture::free_counted(p); }
void operator delete[](void* p, std::size_t) noexcept { nimbrook::torture::free_counted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { nimbrook::torture::free_counted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { nimbrook::torture::free_counted(p); }
void operator delete(void* p, std::align_val_t) noexcept { nimbrook::torture::free_counted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { nimbrook::torture::free_counted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { nimbrook::torture::free_counted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { nimbrook::torture::free_counted(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { nimbrook::torture::free_counted(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { nimbrook::torture::free_counted(p); }
