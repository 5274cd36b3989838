// Runs a piece of a test on a thread with a small stack, so that code which
// recurses once per element where it must loop crashes the test instead of
// passing on a large main-thread stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace nimbrook {

// Plenty for the frames of code that loops; far too little for ten thousand
// nested calls of any kind.
inline constexpr std::size_t kSmallStackBytes = 256 * 1024;

// Runs `body` on a new thread with a stack of `bytes` and waits for it.
inline void run_on_small_stack(const std::function<void()>& body,
                               std::size_t bytes = kSmallStackBytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int failed = pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (failed != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
}

}  // namespace nimbrook
