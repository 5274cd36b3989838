/*
 * Sends log messages to one process-wide sink, held as a shared_ptr under a mutex. log() copies
 * the pointer under the lock and calls it after releasing it, so the sink may itself log or
 * replace the sink without deadlock.
 */
#include "util/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace nimbrook::util {
namespace {

// Built on first use, so they exist before any caller needs them.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<LogSink>& sink_slot() {
  static std::shared_ptr<LogSink> slot;
  return slot;
}

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  // An empty function is stored as null, which makes log() take the standard-error fallback.
  sink_slot() = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

void log(LogLevel level, std::string_view message) {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    (*sink)(level, message);
  } else if (level == LogLevel::Error) {
    std::fprintf(stderr, "nimbrook: error: %.*s\n", static_cast<int>(message.size()),
                 message.data());
  }
}

}  // namespace nimbrook::util
