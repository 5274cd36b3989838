// Engine errors at the Python boundary: every NimbrookError becomes a
// RuntimeError whose message is the error's display text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "error.h"

namespace nimbrook::python {

// Sets the RuntimeError and returns nullptr, for `return raise(err);`.
PyObject* raise(const NimbrookError& error);

}  // namespace nimbrook::python
