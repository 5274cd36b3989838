/*
 * Starts std::threads named for debugging, turns a failure to start into an error result, and
 * catches whatever the body throws inside the new thread. spawn_named moves the name and body into
 * the thread, which sets its kernel name and then runs the body.
 */
#include "util/thread.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "util/log.h"

namespace nimbrook::util {

// Cuts by bytes, so a name of 15 bytes or fewer is kept whole.
std::string kernel_thread_name(const std::string& name) { return name.substr(0, 15); }

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
      try {
        body();
      } catch (const std::exception& e) {
        log_safely(
            LogLevel::Error,
            [&] { return "thread " + name + " ended by an exception: " + e.what(); },
            "a thread ended by an exception");
      } catch (...) {
        log_safely(
            LogLevel::Error, [&] { return "thread " + name + " ended by an unknown exception"; },
            "a thread ended by an unknown exception");
      }
    });
  } catch (const std::system_error& e) {
    return fail(NimbrookError::io("failed to spawn thread: " + std::string(e.what())));
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_error([] { return std::string("starting a thread"); }, "thread start"));
  }
}

}  // namespace nimbrook::util
