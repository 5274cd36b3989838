// An exclusive advisory lock on a database directory ("LOCK" in its root),
// held for as long as the DirLock lives. A second open, from this process or
// another, fails with an Io error instead of sharing the files. A forked
// child does not keep the lock: its copy of the descriptor is closed at fork
// time (fork_guard.h), so the lock goes with the parent's close.
#pragma once

#include <memory>
#include <string>

#include "engine/fork_guard.h"
#include "error.h"

namespace nimbrook::engine {

class DirLock {
 public:
  [[nodiscard]] static Result<DirLock> acquire(const std::string& root);

 private:
  explicit DirLock(std::unique_ptr<ForkClosedFd> fd) : fd_(std::move(fd)) {}
  std::unique_ptr<ForkClosedFd> fd_;  // closing the descriptor releases the lock
};

}  // namespace nimbrook::engine
