// The event-logging facade. Messages go to the installed sink, if any. With
// none installed (the default, and what the Python module leaves), error
// messages are written to standard error as "nimbrook: error: <message>" and
// every other level is dropped: an error is something the user must be able
// to see (a write that may not be durable, a damaged file) even when the
// host installs nothing. Thread-safe.
#pragma once

#include <functional>
#include <string_view>

namespace nimbrook::util {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

using LogSink = std::function<void(LogLevel, std::string_view)>;

// Installs `sink` for every later message; an empty function removes it.
void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view message);

// Logs the message `make()` builds, or `fallback` when memory is too short
// to build it. Never throws, so that it serves in catch blocks and for what
// a thread says as it ends.
template <class Make>
void log_safely(LogLevel level, Make&& make, std::string_view fallback) noexcept {
  try {
    log(level, make());
    return;
  } catch (...) {
  }
  try {
    log(level, fallback);
  } catch (...) {
  }
}

}  // namespace nimbrook::util
