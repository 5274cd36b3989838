// Objects kept per thread without the C library's help at a thread's first
// use. A `thread_local` object with a destructor has the C library register
// that destructor the first time each thread touches it, and the C library
// ends the process when that registration cannot allocate: under a memory
// shortage, the first put of a new thread would end the interpreter.
//
// `PerThread<T, Tag>::get()` keeps only a pointer in thread-local storage
// (static storage: the module's thread-local block is made with each thread,
// never allocated later). The object is made with `new` at its first use on
// a thread, so memory running short there is a std::bad_alloc like any other
// allocation, and it is deleted when the thread ends, through a POSIX
// thread-specific key (whose slot needs no allocation). `Tag` tells apart
// two uses of the same type.
#pragma once

#include <memory>

namespace nimbrook::util {

namespace per_thread_detail {
// A thread-specific key whose destructor is `destroy`. Throws std::bad_alloc
// when the process has no key left.
unsigned create_key(void (*destroy)(void*));
// Sets the calling thread's value of `key`; throws std::bad_alloc, setting
// nothing, when the slot cannot be made.
void set_value(unsigned key, void* value);
}  // namespace per_thread_detail

template <class T, class Tag = T>
class PerThread {
 public:
  // The calling thread's object, default-constructed on its first call.
  // Throws std::bad_alloc when it cannot be made (the next call tries again).
  static T& get() {
    if (object_ == nullptr) object_ = make();
    return *object_;
  }

 private:
  static T* make() {
    static const unsigned key = per_thread_detail::create_key(&destroy);
    auto made = std::make_unique<T>();
    per_thread_detail::set_value(key, made.get());
    return made.release();
  }
  // Runs on the ending thread itself.
  static void destroy(void* object) noexcept {
    delete static_cast<T*>(object);
    object_ = nullptr;
  }

  static inline thread_local T* object_ = nullptr;
};

}  // namespace nimbrook::util
