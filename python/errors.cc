#include "errors.h"

#include <string>

namespace nimbrook::python {

PyObject* raise(const NimbrookError& error) {
  // Messages quote their input, which may hold NUL characters and invalid
  // UTF-8: the text goes over whole, with U+FFFD for what does not decode.
  const std::string text = error.to_string();
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return nullptr;  // out of memory, and that is raised
  PyErr_SetObject(PyExc_RuntimeError, message);
  Py_DECREF(message);
  return nullptr;
}

}  // namespace nimbrook::python
