/*
 * Takes the lock by opening or creating "LOCK" for append through a fork-closed descriptor, then
 * calls flock without blocking. A lock that is already held gives an Io error naming the
 * directory.
 */
#include "engine/dir_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "util/file.h"

namespace nimbrook::engine {

Result<DirLock> DirLock::acquire(const std::string& root) {
  const std::string path = util::join_path(root, "LOCK");
  auto fd = NB_TRY(ForkClosedFd::open([&]() -> Result<int> {
    util::File file = NB_TRY(util::File::open_append(path));
    return file.release();
  }));
  int rc;
  // The flock call is retried when a signal interrupts it, so EINTR never reaches the caller.
  do {
    rc = ::flock(fd->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(NimbrookError::io("database directory " + root +
                                    " is already open (locked by another handle)"));
    }
    return fail(NimbrookError::os_error(errno, "lock " + path));
  }
  return DirLock(std::move(fd));
}

}  // namespace nimbrook::engine
