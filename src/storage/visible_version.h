// The answer of a visible read from one source (a memtable or a table file):
// the commit timestamp of the newest visible version and its value bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrook::storage {

struct VisibleVersion {
  std::uint64_t commit_ts = 0;
  std::vector<std::uint8_t> value;
  bool operator==(const VisibleVersion&) const = default;
};

}  // namespace nimbrook::storage
