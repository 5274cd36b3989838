// Engine errors at the Python boundary: every NimbrookError becomes a
// RuntimeError whose message is the error's whole display text, NUL
// characters included, invalid UTF-8 replaced by U+FFFD.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "error.h"

namespace nimbrook::python {

// Sets the RuntimeError and returns nullptr, for `return raise(err);`.
PyObject* raise(const NimbrookError& error);

}  // namespace nimbrook::python
