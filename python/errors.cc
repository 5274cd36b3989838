#include "errors.h"

#include <new>
#include <stdexcept>
#include <string_view>

namespace nimbrook::python {
namespace {

// Messages quote their input, which may hold NUL characters and invalid
// UTF-8: the text goes over whole, with U+FFFD for what does not decode.
// A write stored nevertheless gets `write_stored` True on its exception.
PyObject* raise_text(PyObject* type, std::string_view text, bool write_stored = false) {
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return nullptr;  // out of memory, and that is raised
  PyObject* exception = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  if (exception == nullptr) return nullptr;  // as above
  // Should even the attribute not fit, the message still says it is stored.
  if (write_stored && PyObject_SetAttrString(exception, "write_stored", Py_True) < 0) {
    PyErr_Clear();
  }
  PyErr_SetObject(type, exception);
  Py_DECREF(exception);
  return nullptr;
}

PyObject* raise_error(const NimbrookError& error) noexcept {
  PyObject* type = error.kind() == ErrorKind::OutOfMemory ? PyExc_MemoryError : PyExc_RuntimeError;
  try {
    return raise_text(type, error.to_string(), error.write_stored());
  } catch (...) {
    // Not even the display text could be allocated.
    PyErr_SetNone(type);
    return nullptr;
  }
}

}  // namespace

PyObject* raise(const NimbrookError& error) { return raise_error(error); }

PyObject* raise_current_exception(const NimbrookError& out_of_memory) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return raise_error(out_of_memory);
  } catch (const std::length_error&) {
    // A string or vector asked for more than it can ever hold.
    return raise_error(out_of_memory);
  } catch (const std::exception& e) {
    return raise_text(PyExc_RuntimeError, e.what());
  } catch (...) {
    return raise_text(PyExc_RuntimeError, "unknown C++ exception");
  }
}

bool take_bare_memory_error() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
  const bool bare = text != nullptr && PyUnicode_GetLength(text) == 0;
  Py_XDECREF(text);
  PyErr_Clear();
  if (!bare) {
    PyErr_Restore(type, value, traceback);
    return false;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return true;
}

}  // namespace nimbrook::python
