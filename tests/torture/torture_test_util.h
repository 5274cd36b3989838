// Helpers shared by the torture tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace nimbrook {

// A memory-backed directory when the machine has one (syncs cost nothing
// there, and these tests sync thousands of times), else the temporary one.
inline std::string fast_scratch_base() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

}  // namespace nimbrook
