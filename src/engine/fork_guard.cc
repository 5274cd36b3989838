#include "engine/fork_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace nimbrook::engine {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// The descriptor slots of every live ForkClosedFd. The mutex is taken in the
// prepare handler and released in both the parent and the child, so the
// child never sees the list half changed; the child handler runs on the
// forking thread, the only thread a child has.
std::mutex g_mu;
std::vector<int*> g_slots;  // guarded by g_mu

// While descriptors are registered, the parent's fork() returns only once the
// child has closed its copies: otherwise a parent that closes and reopens its
// database at once could find the directory still locked by a child that has
// not yet run. The child closes the pipe's write end after its copies, and
// the parent reads until end of file. Guarded by g_mu, like the fork itself.
int g_handover[2] = {-1, -1};

void close_handover() {
  for (int& end : g_handover) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

void before_fork() {
  g_mu.lock();
  // Without a pipe (no descriptor left) the child closes its copies all the
  // same, only without the parent waiting for it.
  if (!g_slots.empty() && ::pipe2(g_handover, O_CLOEXEC) != 0) {
    g_handover[0] = g_handover[1] = -1;
  }
}

void after_fork_in_parent() {
  if (g_handover[0] >= 0) {
    ::close(g_handover[1]);
    g_handover[1] = -1;
    char byte;
    ssize_t n;
    do {
      n = ::read(g_handover[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    close_handover();
  }
  g_mu.unlock();
}

void after_fork_in_child() {
  for (int* slot : g_slots) {
    if (*slot >= 0) ::close(*slot);  // async-signal-safe, as a fork handler needs
    *slot = -1;
  }
  g_slots.clear();
  close_handover();  // tells the parent the copies are closed
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_mu.unlock();
}

// Installed when the library is loaded, before any database can be opened.
[[maybe_unused]] const int g_handlers_installed =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

std::uint64_t fork_generation() {
  return g_generation.load(std::memory_order_relaxed);
}

Result<std::unique_ptr<ForkClosedFd>> ForkClosedFd::open(
    const std::function<Result<int>()>& open) {
  // What allocates comes before the descriptor exists, so that nothing can
  // fail between its open and its registration: `owned` would then be
  // destroyed under g_mu, which its destructor takes. It is declared before
  // the lock, so that it dies after the lock is released.
  std::unique_ptr<ForkClosedFd> owned(new ForkClosedFd(-1));
  std::lock_guard lock(g_mu);
  g_slots.reserve(g_slots.size() + 1);
  owned->fd_ = NB_TRY(open());
  g_slots.push_back(&owned->fd_);  // room reserved: cannot fail
  return owned;
}

int ForkClosedFd::fd() const {
  std::lock_guard lock(g_mu);
  return fd_;
}

ForkClosedFd::~ForkClosedFd() {
  int fd;
  {
    std::lock_guard lock(g_mu);
    std::erase(g_slots, &fd_);
    fd = std::exchange(fd_, -1);
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace nimbrook::engine
