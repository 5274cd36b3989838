// The counters of the background insight runtime.
#pragma once

#include <cstdint>
#include <mutex>

namespace nimbrook::ai {

struct AiRuntimeStats {
  std::uint64_t events_seen = 0;       // change events taken from the channel
  std::uint64_t insights_written = 0;  // insight records acknowledged by their shard
  std::uint64_t skipped_internal = 0;  // events whose key begins "__ai/"
  std::uint64_t skipped_empty = 0;     // events with an empty value
  std::uint64_t failures = 0;          // records a shard did not acknowledge

  bool operator==(const AiRuntimeStats&) const = default;
};

// The counters shared by the runtime thread and its watchers behind one
// mutex, taken once per update. Thread-safe.
class SharedAiRuntimeStats {
 public:
  AiRuntimeStats snapshot() const {
    std::lock_guard lock(mu_);
    return stats_;
  }
  void add(std::uint64_t AiRuntimeStats::*counter, std::uint64_t n) {
    std::lock_guard lock(mu_);
    stats_.*counter += n;
  }

 private:
  mutable std::mutex mu_;
  AiRuntimeStats stats_;  // guarded by mu_
};

}  // namespace nimbrook::ai
