#include "util/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace nimbrook::util {
namespace {

NimbrookError os_error(const char* op, const std::string& path) {
  return NimbrookError::io_errno(errno, std::string(op) + " " + path);
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::open_with(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error("open", path));
  return File(fd, path);
}

Result<File> File::open_append(const std::string& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_APPEND);
}
Result<File> File::open_read(const std::string& path) { return open_with(path, O_RDONLY); }
Result<File> File::create(const std::string& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC);
}

Status File::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path_));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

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

Status File::sync_data() {
  if (::fdatasync(fd_) != 0) return fail(os_error("fdatasync", path_));
  return {};
}

Status File::sync() {
  if (::fsync(fd_) != 0) return fail(os_error("fsync", path_));
  return {};
}

Status File::truncate(std::uint64_t len) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error("truncate", path_));
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(os_error("close", path_));
  return {};
}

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

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  File file = NB_TRY(File::open_read(path));
  std::uint64_t len = NB_TRY(file.size());
  return file.read_at(0, static_cast<std::size_t>(len));
}

Result<bool> path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(os_error("stat", path));
}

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

Status sync_dir(const std::string& path) {
  File dir = NB_TRY(File::open_read(path.empty() ? std::string(".") : path));
  return dir.sync();
}

Status rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error("rename", from));
  return {};
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error("remove", path));
  return {};
}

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

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace nimbrook::util
