// An exclusive advisory lock on a database directory ("LOCK" in its root),
// held for as long as the DirLock lives. A second open, from this process or
// another, fails with an Io error instead of sharing the files.
#pragma once

#include <string>

#include "error.h"
#include "util/file.h"

namespace nimbrook::engine {

class DirLock {
 public:
  [[nodiscard]] static Result<DirLock> acquire(const std::string& root);

 private:
  explicit DirLock(util::File file) : file_(std::move(file)) {}
  util::File file_;  // closing the descriptor releases the lock
};

}  // namespace nimbrook::engine
