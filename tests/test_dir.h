// A fresh temporary directory per test, removed with everything in it when
// the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nimbrook {

class TestDir {
 public:
  TestDir() : TestDir(std::filesystem::temp_directory_path().string()) {}
  // A directory under `base` instead of the system's temporary directory.
  explicit TestDir(const std::string& base) {
    std::string templ = (std::filesystem::path(base) / "nimbrook-test-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

}  // namespace nimbrook
