#include "errors.h"

#include <new>
#include <stdexcept>
#include <string_view>

namespace nimbrook::python {
namespace {

// Messages quote their input, which may hold NUL characters and invalid
// UTF-8: the text goes over whole, with U+FFFD for what does not decode.
PyObject* raise_runtime_error(std::string_view text) {
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return nullptr;  // out of memory, and that is raised
  PyErr_SetObject(PyExc_RuntimeError, message);
  Py_DECREF(message);
  return nullptr;
}

}  // namespace

PyObject* raise(const NimbrookError& error) { return raise_runtime_error(error.to_string()); }

PyObject* raise_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A string or vector asked for more than it can ever hold.
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_runtime_error(e.what());
  } catch (...) {
    return raise_runtime_error("unknown C++ exception");
  }
}

}  // namespace nimbrook::python
