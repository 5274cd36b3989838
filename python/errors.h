// Failures at the Python boundary, mapped in one place: every NimbrookError
// becomes a RuntimeError whose message is the error's whole display text, NUL
// characters included, invalid UTF-8 replaced by U+FFFD; and no C++
// exception ever leaves a method, since one would end the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "error.h"

namespace nimbrook::python {

// Sets the RuntimeError and returns nullptr, for `return raise(err);`.
PyObject* raise(const NimbrookError& error);

// Turns the C++ exception being handled into a Python exception and returns
// nullptr. REQUIRES: called inside a catch block. An allocation that failed
// (std::bad_alloc, or a container asked to grow past what it can hold) is
// MemoryError; any other exception is RuntimeError with its text.
PyObject* raise_current_exception() noexcept;

// Runs `body`, a method's whole work returning a new reference or nullptr
// with a Python exception set, and turns an exception it throws into a
// Python exception (see raise_current_exception).
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_current_exception();
  }
}

}  // namespace nimbrook::python
