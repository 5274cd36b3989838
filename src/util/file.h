// A small RAII layer over POSIX files and directories. Every failure is an
// Io error naming the operation and the path. File descriptors are owned by
// `File`; mappings by `MappedFile`. Nothing here is thread-safe by itself:
// callers that share a `File` serialise access.
//
// Files are opened only when they are regular files: a FIFO, device, socket
// or directory in their place fails with Io ("not a regular file") and never
// blocks the open. Directories are opened with `open_dir`. Opens, writes,
// syncs, renames and truncates consult the fault-injection hook (io_fault.h),
// and syncs reach the disk unless durable syncs are turned off there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace nimbrook::util {

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens for appending (O_APPEND), creating the file with mode 0666 if absent.
  [[nodiscard]] static Result<File> open_append(const std::string& path);
  // Opens read-only.
  [[nodiscard]] static Result<File> open_read(const std::string& path);
  // Creates (or truncates) for writing, mode 0666.
  [[nodiscard]] static Result<File> create(const std::string& path);
  // Creates for writing, mode 0666, a file that did not exist before, in
  // `dir`, named `prefix` followed by a number unique to this process.
  [[nodiscard]] static Result<File> create_unique(const std::string& dir,
                                                  const std::string& prefix);
  // Opens a directory read-only (to sync it).
  [[nodiscard]] static Result<File> open_dir(const std::string& path);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of `data`, looping over short writes and EINTR.
  [[nodiscard]] Status write_all(std::span<const std::uint8_t> data);
  // One write call (retried on EINTR): how many bytes of `data` it took.
  [[nodiscard]] Result<std::size_t> write_some(std::span<const std::uint8_t> data);
  // Reads up to `len` bytes at `offset`; fewer only at end of file.
  [[nodiscard]] Result<std::vector<std::uint8_t>> read_at(std::uint64_t offset,
                                                          std::size_t len) const;
  [[nodiscard]] Result<std::uint64_t> size() const;
  [[nodiscard]] Status sync_data();  // fdatasync
  [[nodiscard]] Status sync();       // fsync
  [[nodiscard]] Status truncate(std::uint64_t len);
  [[nodiscard]] Status close();
  // Gives up ownership: returns the descriptor (-1 if none), leaving the
  // File closed without closing it.
  int release();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  enum class Expect { RegularFile, Directory };
  static Result<File> open_with(const std::string& path, int flags, Expect expect);
  int fd_ = -1;
  std::string path_;
};

// A read-only memory mapping of a whole file. A zero-length file maps to an
// empty span without calling mmap.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  [[nodiscard]] static Result<MappedFile> open(const std::string& path);
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Whole-file read.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_file(const std::string& path);
// Existence test: false only when the path (or a parent) does not exist
// (ENOENT/ENOTDIR); every other stat failure is an Io error.
[[nodiscard]] Result<bool> path_exists(const std::string& path);
// The names of a directory's entries, "." and ".." left out, in no order.
[[nodiscard]] Result<std::vector<std::string>> list_dir(const std::string& path);
// Creates a directory and its missing parents (mode 0777).
[[nodiscard]] Status create_dirs(const std::string& path);
[[nodiscard]] Status sync_dir(const std::string& path);
[[nodiscard]] Status rename_path(const std::string& from, const std::string& to);
// Removes a file; a missing file is not an error.
[[nodiscard]] Status remove_file(const std::string& path);
// Writes `data` to `path` through `path + tmp_suffix`: write, sync, rename,
// sync the directory. Readers see the old or the new content, never a mix.
[[nodiscard]] Status write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                                       const std::string& tmp_suffix = ".tmp");
// Reads the whole of a regular file. The file is opened without blocking
// and refused unless it is a regular file, so that a FIFO, a device or a
// directory never makes the caller wait or read forever. Failures are Io
// errors whose text is the system's alone, without the path ("No such file
// or directory (os error 2)", "Is a directory (os error 21)", "not a regular
// file"): callers name the path in their own words.
[[nodiscard]] Result<std::string> read_regular_file(const std::string& path);
// Replaces the contents of the file `path` in one step: `data` goes to a new
// temporary file with a unique name in the same directory, which is synced
// and renamed over `path`; then the directory is synced. On failure the
// temporary file is removed and any old file at `path` is left as it was,
// so readers see the old or the new contents, never a part. A replaced
// regular file's permission bits carry over to the new one, and so do its
// owner and group where the process may set them. An existing `path` that is
// not a regular file is refused. A symbolic link at `path`
// is replaced, not followed: callers pass the resolved path.
[[nodiscard]] Status replace_file(const std::string& path, std::span<const std::uint8_t> data);
// The absolute form of `path` with every symbolic link, "." and ".."
// resolved (realpath(3)); the path must exist.
[[nodiscard]] Result<std::string> real_path(const std::string& path);
// The real path of the file that writing `path` would create or replace:
// the real path of `path` when it exists (a link is followed to its target),
// else that of its parent directory joined with its last component.
[[nodiscard]] Result<std::string> real_write_target(const std::string& path);
// Joins two path pieces with one '/'.
std::string join_path(const std::string& dir, const std::string& name);
std::string parent_dir(const std::string& path);

}  // namespace nimbrook::util
