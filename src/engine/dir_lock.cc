#include "engine/dir_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace nimbrook::engine {

Result<DirLock> DirLock::acquire(const std::string& root) {
  const std::string path = util::join_path(root, "LOCK");
  util::File file = NB_TRY(util::File::open_append(path));
  int rc;
  do {
    rc = ::flock(file.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(NimbrookError::io("database directory " + root +
                                    " is already open (locked by another handle)"));
    }
    return fail(NimbrookError::io_errno(errno, "lock " + path));
  }
  return DirLock(std::move(file));
}

}  // namespace nimbrook::engine
