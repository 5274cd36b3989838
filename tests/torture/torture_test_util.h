// Helpers shared by the torture tests.
#pragma once

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace nimbrook {

// A memory-backed directory when the machine has one (syncs cost nothing
// there, and these tests sync thousands of times), else the temporary one.
// What they check (a kill, a failed call) needs no durable sync; a test
// that cuts power must not use it.
inline std::string fast_scratch_base() {
  struct statfs fs;
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
      ::access("/dev/shm", W_OK | X_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path().string();
}

}  // namespace nimbrook
