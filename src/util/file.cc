/*
 * Wraps POSIX file calls in Result and Status returns whose errors name the operation and the
 * path. File owns one descriptor; moves leave the source at -1, and the destructor closes whatever
 * is still held. The named opens go through open_with, which checks the file kind before and after
 * opening, and MappedFile maps a whole file read-only. Open, write, sync, truncate and rename ask
 * the fault-injection hook first, so tests can fail them with a chosen errno. write_file_atomic
 * and replace_file write a temporary, sync it, rename it over the target and sync the directory.
 */
#include "util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "util/io_fault.h"

namespace nimbrook::util {
namespace {

// Reads errno when called, so it must run before any other call can overwrite it; the text is the
// operation, a space and the path, e.g. "open /a/b".
NimbrookError os_error(const char* op, const std::string& path) {
  return NimbrookError::os_error(errno, std::string(op) + " " + path);
}

// The current errno as an Io error with the system's text alone.
NimbrookError system_error() { return NimbrookError::os_error(errno, ""); }

// Closes a raw descriptor on every path out of a function.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};
// Sets errno and returns true when the fault-injection hook fails this call.
bool injected(IoOp op, const std::string& path) {
  // Zero lets the call go ahead; any other value is the errno to report, set here so that os_error
  // picks it up.
  const int err = injected_io_fault(op, path);
  if (err == 0) return false;
  errno = err;
  return true;
}

NimbrookError wrong_kind(const std::string& path, bool want_directory) {
  return NimbrookError::io("open " + path +
                           (want_directory ? ": not a directory" : ": not a regular file"));
}

bool has_kind(const struct stat& st, bool want_directory) {
  return want_directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

}  // namespace

// A negative descriptor means moved-from, released or closed. A failure of close here goes
// unreported; call close() to see it.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1 so that its destructor closes nothing.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The self check keeps a self-move from closing the descriptor and then keeping its number.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::open_with(const std::string& path, int flags, Expect expect) {
  const bool want_directory = expect == Expect::Directory;
  // The hook is asked before any system call, so an injected failure leaves the file system
  // untouched.
  if (injected(IoOp::Open, path)) return fail(os_error("open", path));
  // Looked at first for a clear message: opening a FIFO for writing without
  // a reader fails with ENXIO, which names no cause.
  struct stat st;
  // A failing stat is not an error here (with O_CREAT the file may not exist yet); the open
  // decides.
  if (::stat(path.c_str(), &st) == 0 && !has_kind(st, want_directory)) {
    return fail(wrong_kind(path, want_directory));
  }
  // O_NONBLOCK: should a FIFO appear after the look above, the open returns
  // at once instead of waiting for a writer, and fstat refuses it below.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error("open", path));
  // Wrapped at once, so each failing return below closes the descriptor.
  File file(fd, path);
  if (::fstat(fd, &st) != 0) return fail(os_error("stat", path));
  // Checked again on the opened descriptor, because the path may have been replaced between the
  // stat and the open.
  if (!has_kind(st, want_directory)) return fail(wrong_kind(path, want_directory));
  // Blocking mode is restored so that later reads and writes wait as usual.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return fail(os_error("fcntl", path));
  }
  return file;
}

Result<File> File::open_append(const std::string& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_APPEND, Expect::RegularFile);
}
Result<File> File::open_read(const std::string& path) {
  return open_with(path, O_RDONLY, Expect::RegularFile);
}
Result<File> File::create(const std::string& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, Expect::RegularFile);
}
Result<File> File::open_dir(const std::string& path) {
  return open_with(path, O_RDONLY | O_DIRECTORY, Expect::Directory);
}

// Names are dir/prefix, then the pid, "-" and a counter, e.g. prefix ".a.tmp-" with pid 42 gives
// ".a.tmp-42-0", then ".a.tmp-42-1". The counter is shared by all threads, so two calls in one
// process never try the same name, and O_EXCL fails instead of reusing an existing file. This open
// skips open_with, its kind check and the fault hook.
Result<File> File::create_unique(const std::string& dir, const std::string& prefix) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string stem = join_path(dir, prefix) + std::to_string(::getpid()) + "-";
  for (;;) {
    const std::string path = stem + std::to_string(counter.fetch_add(1));
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return File(fd, path);
    // Another process may hold the name (a pid reused after a crash that
    // left its file behind): try the next number.
    if (errno != EEXIST) return fail(os_error("create", path));
  }
}

// Loops over partial writes: 10 bytes written as 6 and then 4 take two calls. A write of zero
// bytes ends the loop with an error rather than spinning.
Status File::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t n = NB_TRY(write_some(data));
    if (n == 0) return fail(NimbrookError::io("write " + path_ + ": no bytes written"));
    data = data.subspan(n);
  }
  return {};
}

// The hook is asked once per call, before the EINTR retries. The result may be shorter than
// `data`.
Result<std::size_t> File::write_some(std::span<const std::uint8_t> data) {
  if (injected(IoOp::Write, path_)) return fail(os_error("write", path_));
  for (;;) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error("write", path_));
  }
}

// pread leaves the file offset alone. At end of file the result is short: a 100-byte file read at
// 90 for 20 bytes gives 10 bytes.
Result<std::vector<std::uint8_t>> File::read_at(std::uint64_t offset, std::size_t len) const {
  std::vector<std::uint8_t> out(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd_, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read", path_));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(os_error("stat", path_));
  return static_cast<std::uint64_t>(st.st_size);
}

// When durable_syncs() is false the system call is skipped and success returned; an injected fault
// still fails it.
Status File::sync_data() {
  if (injected(IoOp::Sync, path_) || (durable_syncs() && ::fdatasync(fd_) != 0)) {
    return fail(os_error("fdatasync", path_));
  }
  return {};
}

// Same rule as sync_data, with fsync, which also flushes metadata such as the size.
Status File::sync() {
  if (injected(IoOp::Sync, path_) || (durable_syncs() && ::fsync(fd_) != 0)) {
    return fail(os_error("fsync", path_));
  }
  return {};
}

// EINTR is retried; the hook is asked once, before the first attempt.
Status File::truncate(std::uint64_t len) {
  if (injected(IoOp::Truncate, path_)) return fail(os_error("truncate", path_));
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error("truncate", path_));
  return {};
}

// The descriptor is given up before close runs, so the destructor never closes it again, even when
// close reports an error.
Status File::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(os_error("close", path_));
  return {};
}

// The caller takes ownership of the descriptor; this File then closes nothing.
int File::release() { return std::exchange(fd_, -1); }

// Null data means empty or moved-from; munmap takes a non-const pointer.
MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// An empty file is returned unmapped (null data, size 0), since mmap refuses length 0. The mapping
// stays valid after `file` closes its descriptor on return.
Result<MappedFile> MappedFile::open(const std::string& path) {
  File file = NB_TRY(File::open_read(path));
  std::uint64_t len = NB_TRY(file.size());
  MappedFile mapped;
  if (len == 0) return mapped;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (p == MAP_FAILED) return fail(os_error("mmap", path));
  mapped.data_ = static_cast<const std::uint8_t*>(p);
  mapped.size_ = static_cast<std::size_t>(len);
  return mapped;
}

// Reads as many bytes as the size seen at open: a file that shrinks meanwhile gives fewer, and
// growth is not read.
Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  File file = NB_TRY(File::open_read(path));
  std::uint64_t len = NB_TRY(file.size());
  return file.read_at(0, static_cast<std::size_t>(len));
}

// stat follows links, so a dangling link reads as absent; ENOTDIR covers a path through a regular
// file. Other errors, such as EACCES, are reported.
Result<bool> path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(os_error("stat", path));
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // checked after the loop. Names come in readdir order, with "." and ".." left out.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return fail(os_error("list", path));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return fail(os_error("list", path));
  return names;
}

// Each prefix ending before a '/' is created in turn: "/a/b" makes "/a" and then "/a/b"; the
// search starts one past the previous slash, so a leading "/" alone is never tried. EEXIST is
// accepted for every prefix, so the final stat rejects a path that exists but is not a directory.
Status create_dirs(const std::string& path) {
  if (path.empty()) return {};
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(os_error("mkdir", partial));
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(os_error("stat", path));
  if (!S_ISDIR(st.st_mode)) return fail(NimbrookError::io("not a directory: " + path));
  return {};
}

// An empty path means the current directory. Syncing a directory makes a rename inside it durable.
Status sync_dir(const std::string& path) {
  File dir = NB_TRY(File::open_dir(path.empty() ? std::string(".") : path));
  return dir.sync();
}

Status rename_path(const std::string& from, const std::string& to) {
  // The error names only `from`.
  if (injected(IoOp::Rename, from) || ::rename(from.c_str(), to.c_str()) != 0) return fail(os_error("rename", from));
  return {};
}

Status remove_file(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error("remove", path));
  return {};
}

// The temporary is synced before the rename, so the new name never refers to unflushed data. It is
// closed explicitly so that a close error is reported.
Status write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                         const std::string& tmp_suffix) {
  const std::string tmp = path + tmp_suffix;
  {
    File file = NB_TRY(File::create(tmp));
    NB_TRY(file.write_all(data));
    NB_TRY(file.sync());
    NB_TRY(file.close());
  }
  NB_TRY(rename_path(tmp, path));
  return sync_dir(parent_dir(path));
}

Result<std::string> read_regular_file(const std::string& path) {
  FdGuard guard;
  do {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer. It has no effect on the reads of a regular file.
    guard.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (guard.fd < 0 && errno == EINTR);
  // These errors carry only the system's text, with no path.
  if (guard.fd < 0) return fail(system_error());
  struct stat st;
  if (::fstat(guard.fd, &st) != 0) return fail(system_error());
  if (S_ISDIR(st.st_mode)) return fail(NimbrookError::os_error(EISDIR, ""));
  if (!S_ISREG(st.st_mode)) return fail(NimbrookError::io("not a regular file"));

  // Read to the end rather than to the size seen by fstat: the file may
  // grow or shrink meanwhile.
  std::string out;
  // One byte beyond the size seen, so that a file of unchanged size ends on a zero read without a
  // resize: size 100 gives a buffer of 101, reads of 100 and then 0. A file that grew doubles the
  // buffer each time it fills, 101 to 202.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(guard.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Status replace_file(const std::string& path, std::span<const std::uint8_t> data) {
  struct stat st;
  bool replaces_regular = false;
  // lstat accepts a symbolic link as the target; the rename then replaces the link itself, and
  // only a regular file passes its owner and mode on.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return fail(NimbrookError::io("replace " + path + ": not a regular file"));
    }
    replaces_regular = S_ISREG(st.st_mode);
  } else if (errno != ENOENT) {
    return fail(os_error("stat", path));
  }
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = parent_dir(path);
  // The temporary sits in the target's directory under a hidden name, so the rename stays within
  // one file system.
  File tmp = NB_TRY(File::create_unique(dir, "." + base + ".tmp-"));
  const std::string tmp_path = tmp.path();
  // Starts as success; each step below runs only while every earlier step has succeeded.
  Status written;
  if (replaces_regular) {
    // The new file takes the old one's owner and group where the process
    // may give them, and then its permission bits, so that a private file
    // stays private. Set-id bits are not carried over.
    const Status owned =
        ::fchown(tmp.fd(), st.st_uid, st.st_gid) == 0 ? Status{} : fail(os_error("chown", tmp_path));
    ignore_error(owned, "only a privileged process may give a file away; it keeps the process's");
    // The mask keeps the permission bits and drops set-user-id, set-group-id and sticky.
    if (::fchmod(tmp.fd(), st.st_mode & 0777) != 0) written = fail(os_error("chmod", tmp_path));
  }
  if (written) written = tmp.write_all(data);
  if (written) written = tmp.sync();
  if (written) written = tmp.close();
  if (written) written = rename_path(tmp_path, path);
  // The temporary is removed on any failure, and the first error is returned.
  if (!written) {
    ignore_error(remove_file(tmp_path), "the write already failed; its error is the one to report");
    return written;
  }
  return sync_dir(dir);
}

// The path must exist; links and "." or ".." components are resolved.
Result<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return fail(os_error("realpath", path));
  return std::string(buffer);
}

// An existing path, a link included, is resolved fully. A missing one resolves its parent and
// appends the last component: "out/new.txt", with out resolving to "/data/out", gives
// "/data/out/new.txt". A missing parent fails.
Result<std::string> real_write_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return real_path(path);
  if (errno != ENOENT) return fail(os_error("stat", path));
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = NB_TRY(real_path(parent_dir(path)));
  return join_path(dir, base);
}

// ("", "x") gives "x", ("/", "x") gives "/x", and ("a", "x") gives "a/x".
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "a" gives ".", "/a" gives "/", "a/b/c" gives "a/b", and "a/b/" gives "a/b".
std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace nimbrook::util
