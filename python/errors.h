// Failures at the Python boundary, mapped in one place: every NimbrookError
// becomes a RuntimeError whose message is the error's whole display text, NUL
// characters included, invalid UTF-8 replaced by U+FFFD, except OutOfMemory,
// which becomes a MemoryError with that text; and no C++ exception ever
// leaves a method, since one would end the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "error.h"

namespace nimbrook::python {

// Sets the RuntimeError (MemoryError for OutOfMemory) and returns nullptr,
// for `return raise(err);`. The error of a write that is stored nevertheless
// raises an exception whose attribute `write_stored` is True.
PyObject* raise(const NimbrookError& error);

// Turns the C++ exception being handled into a Python exception and returns
// nullptr. REQUIRES: called inside a catch block. An allocation that failed
// (std::bad_alloc, or a container asked to grow past what it can hold) is
// `out_of_memory` raised as a MemoryError; any other exception is
// RuntimeError with its text.
PyObject* raise_current_exception(const NimbrookError& out_of_memory) noexcept;

// When the exception set is a MemoryError without a message (as the
// interpreter raises one), clears it and returns true; otherwise leaves the
// exception as it is and returns false.
bool take_bare_memory_error() noexcept;

// Runs `body`, a method's whole work returning a new reference or nullptr
// with a Python exception set. An exception it throws becomes a Python
// exception (see raise_current_exception), and memory that ran short, on
// either side, is a MemoryError naming `what()`, the call that could not be
// done (called only then).
template <typename Body, typename What>
PyObject* guarded(Body&& body, What&& what) noexcept {
  PyObject* result = nullptr;
  try {
    result = body();
  } catch (...) {
    return raise_current_exception(out_of_memory_error(what));
  }
  if (result == nullptr && take_bare_memory_error()) raise(out_of_memory_error(what));
  return result;
}

}  // namespace nimbrook::python
