// Collects the error-level lines of the logging facade (or the lines at and
// above another level) for the lifetime of the object (tests only; one at a
// time, as the facade has one sink).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace nimbrook::test_support {

class ErrorLogLines {
 public:
  explicit ErrorLogLines(util::LogLevel at_least = util::LogLevel::Error) {
    util::set_log_sink([this, at_least](util::LogLevel level, std::string_view message) {
      if (level < at_least) return;
      std::lock_guard lock(mu_);
      lines_.emplace_back(message);
    });
  }
  ~ErrorLogLines() { util::set_log_sink({}); }
  ErrorLogLines(const ErrorLogLines&) = delete;
  ErrorLogLines& operator=(const ErrorLogLines&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace nimbrook::test_support
