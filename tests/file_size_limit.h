// Makes writes fail part-way, for tests of what a failed write leaves
// behind: while a FileSizeLimit lives, no file of the process may grow
// beyond `bytes` (RLIMIT_FSIZE), so a longer write fails with EFBIG; the
// SIGXFSZ that would kill the process is ignored meanwhile. The limit is
// process-wide: only for tests that run one at a time.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace nimbrook {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_;
  void (*old_handler_)(int);
};

}  // namespace nimbrook
