// One process-wide switch between the fast paths of SQL execution (the key
// index of staged writes, DOM-free JSON reading, appending to encoded facet
// records) and the plain implementations they replace. The two give the
// same answers, bytes and errors; the plain ones are kept as the reference
// that tests compare the fast ones with on the same workload. Production
// code never turns the fast paths off.
#pragma once

#include <atomic>

namespace nimbrook::util {

// True unless a test has switched to the reference implementations.
inline std::atomic<bool>& fast_paths_switch() {
  static std::atomic<bool> enabled{true};
  return enabled;
}
inline bool fast_paths_enabled() { return fast_paths_switch().load(std::memory_order_relaxed); }

// Runs the reference implementations for its lifetime (tests only).
class ScopedReferencePaths {
 public:
  ScopedReferencePaths() : was_(fast_paths_switch().exchange(false)) {}
  ~ScopedReferencePaths() { fast_paths_switch().store(was_); }
  ScopedReferencePaths(const ScopedReferencePaths&) = delete;
  ScopedReferencePaths& operator=(const ScopedReferencePaths&) = delete;

 private:
  bool was_;
};

}  // namespace nimbrook::util
