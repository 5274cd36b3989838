#include "errors.h"

namespace nimbrook::python {

PyObject* raise(const NimbrookError& error) {
  PyErr_SetString(PyExc_RuntimeError, error.to_string().c_str());
  return nullptr;
}

}  // namespace nimbrook::python
