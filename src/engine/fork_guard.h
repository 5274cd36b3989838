// What a database needs to survive fork(). A child gets a copy of every open
// Database but none of its threads, and locks that other threads held at the
// fork stay held for ever; the copy must not be used. Two things let the
// engine see and undo what the child inherited:
//   - the fork generation, which counts the forks this process descends from
//     (0 in the process that was started); a Database remembers it at open
//     and refuses every call made under another one;
//   - file descriptors registered here are closed in the child at fork time,
//     before any of its code runs: the directory lock, so that the child does
//     not keep the parent's database locked after the parent closes it. While
//     any is registered, fork() returns in the parent only once the child has
//     closed them.
// Thread-safe. The handlers are installed with pthread_atfork when the
// library is loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "error.h"

namespace nimbrook::engine {

// The number of forks between the process that was started and this one.
std::uint64_t fork_generation();

// A file descriptor closed in every forked child at fork time. Owns the
// descriptor: the destructor closes it in the process that registered it; in
// a child it was already closed and the number is not touched again.
class ForkClosedFd {
 public:
  // Runs `open` with forks held off and registers the descriptor it returns,
  // so that no child can inherit it unregistered. `open`'s error otherwise.
  [[nodiscard]] static Result<std::unique_ptr<ForkClosedFd>> open(
      const std::function<Result<int>()>& open);
  ~ForkClosedFd();
  ForkClosedFd(const ForkClosedFd&) = delete;
  ForkClosedFd& operator=(const ForkClosedFd&) = delete;

  // -1 in a forked child.
  int fd() const;

 private:
  explicit ForkClosedFd(int fd) : fd_(fd) {}
  int fd_;  // guarded by the registry's mutex; -1 once a fork handler closed it
};

}  // namespace nimbrook::engine
