/*
 * Wraps POSIX thread-specific keys behind an unsigned handle, turning every failure into
 * std::bad_alloc.
 */
#include "util/per_thread.h"

#include <pthread.h>

#include <new>

namespace nimbrook::util::per_thread_detail {

// Guarantees the cast to unsigned and back keeps the key intact.
static_assert(sizeof(pthread_key_t) <= sizeof(unsigned));

unsigned create_key(void (*destroy)(void*)) {
  pthread_key_t key;
  if (pthread_key_create(&key, destroy) != 0) throw std::bad_alloc();
  return static_cast<unsigned>(key);
}

void set_value(unsigned key, void* value) {
  if (pthread_setspecific(static_cast<pthread_key_t>(key), value) != 0) throw std::bad_alloc();
}

}  // namespace nimbrook::util::per_thread_detail
