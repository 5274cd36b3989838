/*
 * Converts the arguments of Python vectorcall functions into C++ values and turns bytes back into
 * Python lists. bind_args first places positional and keyword arguments into one slot per
 * parameter name. The to_* converters then check each slot's type and produce byte views, byte
 * vectors, integers, text or paths. bytes_to_int_list builds a list of ints from cached int
 * objects 0 to 255, made once and shared under the interpreter lock. Every failure sets a Python
 * exception and returns false or nullptr, so a caller can return NULL straight away.
 */
#include "args.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace nimbrook::python {
namespace {

// Sets a TypeError that names the argument and returns false, so converters can return its result
// directly.
bool type_error(const char* arg, const std::string& reason) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", arg, reason.c_str());
  return false;
}

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

}  // namespace

// Fills `out` with one borrowed object per name: positional arguments go in order, then keywords
// by name. Unfilled optional slots stay nullptr. Example: names (path, key, ts), required 2,
// called as f("p", ts=5), gives [p, nullptr, 5] and then the error "missing required argument
// 'key'".
bool bind_args(const char* func, std::initializer_list<const char*> names_list,
               std::size_t required, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out) {
  const std::span<const char* const> names(names_list.begin(), names_list.size());
  const std::size_t n = names.size();
  assert(out.size() == n);
  // Clearing the slots first lets the duplicate check and the missing check trust a nullptr as
  // "not given".
  std::ranges::fill(out, nullptr);
  if (static_cast<std::size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", func,
                 n, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* name = PyUnicode_AsUTF8(key);
    if (name == nullptr) return false;
    // Holds n as the "no such name" mark; a linear scan suits the few names a function has.
    std::size_t slot = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::strcmp(names[i], name) == 0) slot = i;
    }
    if (slot == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", func, name);
      return false;
    }
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, name);
      return false;
    }
    // In vectorcall the keyword values follow the positional ones in `args`, in the order of
    // `kwnames`.
    out[slot] = args[nargs + k];
  }
  // Only the first `required` names are checked, so required parameters must come first in
  // `names`.
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", func, names[i]);
      return false;
    }
  }
  return true;
}

// Accepts bytes and its subclasses without copying; the view points into the object's storage and
// is valid only while `obj` lives.
bool to_bytes(const char* arg, PyObject* obj, std::span<const std::uint8_t>& out) {
  if (!PyBytes_Check(obj)) return type_error(arg, "expected bytes, got " + type_name(obj));
  out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
         static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
  return true;
}

namespace {

// A buffer view released on every path.
struct BufferView {
  // Filled by PyObject_GetBuffer; `held` is set only after that succeeds, so a failed request is
  // never released.
  Py_buffer view{};
  bool held = false;
  ~BufferView() {
    if (held) PyBuffer_Release(&view);
  }
};

// Whether a buffer's items are single unsigned bytes: walking it as a
// sequence would give exactly its bytes, as ints 0..255.
bool holds_unsigned_bytes(const Py_buffer& view) {
  // Only one-dimensional buffers with one-byte items qualify; anything else goes to the element
  // walk.
  if (view.itemsize != 1 || view.ndim != 1) return false;
  // A null format means unsigned bytes under the buffer protocol.
  if (view.format == nullptr) return true;  // plain bytes
  std::string_view format = view.format;
  // Strips a byte-order or size prefix, so "<B" counts as "B". Signed "b" is refused, so its
  // negative items reach the walk's range check.
  if (format.size() == 2 && std::string_view("@=<>!").find(format[0]) != std::string_view::npos) {
    format.remove_prefix(1);
  }
  return format == "B";
}

// The bytes of `obj` copied whole when it exports a buffer of unsigned
// bytes (bytes, bytearray, memoryview, array('B'), mmap, ...). False, with
// no exception set, when it does not: the caller then walks it.
bool copy_byte_buffer(PyObject* obj, std::vector<std::uint8_t>& out) {
  if (!PyObject_CheckBuffer(obj)) return false;
  BufferView buffer;
  // PyBUF_FULL_RO also asks for format and strides, so strided views are accepted and gathered
  // below.
  if (PyObject_GetBuffer(obj, &buffer.view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();  // the walk reports what is wrong with it
    return false;
  }
  buffer.held = true;
  // Returns with no exception set; the destructor still releases the view.
  if (!holds_unsigned_bytes(buffer.view)) return false;
  out.resize(static_cast<std::size_t>(buffer.view.len));
  // With zero length there is nothing to copy, and `buf` is not touched.
  if (out.empty()) return true;
  if (PyBuffer_IsContiguous(&buffer.view, 'C')) {
    std::memcpy(out.data(), buffer.view.buf, out.size());
    return true;
  }
  // A strided view, such as a memoryview sliced with step 2, is gathered in C order into `out`.
  return PyBuffer_ToContiguous(out.data(), &buffer.view, buffer.view.len, 'C') == 0;
}

}  // namespace

// Checks str first because a str is itself a sequence. Buffers of unsigned bytes are copied whole.
// Any other sequence must hold ints 0..255: [1, 256] raises OverflowError and [1, "a"] raises
// TypeError.
bool to_byte_sequence(const char* arg, PyObject* obj, std::vector<std::uint8_t>& out) {
  if (PyUnicode_Check(obj)) return type_error(arg, "Can't extract `str` to `Vec`");
  if (copy_byte_buffer(obj, out)) return true;
  // A buffer copy that failed after setting an exception is reported as it stands, not retried as
  // a walk.
  if (PyErr_Occurred()) return false;
  if (!PySequence_Check(obj)) {
    return type_error(arg, "'" + type_name(obj) + "' object cannot be converted to 'Sequence'");
  }
  // A new reference: a list made for the walk owns the only references to
  // its items, so every message about an item is made before it goes.
  PyObject* seq = PySequence_Fast(obj, "expected a sequence");
  if (seq == nullptr) return false;
  struct SeqRef {
    PyObject* seq;
    ~SeqRef() { Py_DECREF(seq); }
  } owner{seq};
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  // The walk's result replaces whatever `out` held before.
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (!PyLong_Check(item)) {
      return type_error(arg,
                        "'" + type_name(item) + "' object cannot be interpreted as an integer");
    }
    // An int too large for long sets OverflowError and returns -1; the check below tells that
    // apart from a real -1.
    long v = PyLong_AsLong(item);
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// Negative or over-64-bit ints fail in PyLong_AsUnsignedLongLong with OverflowError. The sentinel
// check keeps 2^64-1 valid, because that value is returned without an error set.
bool to_u64(const char* arg, PyObject* obj, std::uint64_t& out) {
  if (!PyLong_Check(obj)) {
    return type_error(arg, "'" + type_name(obj) + "' object cannot be interpreted as an integer");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// A slot bind_args left empty (nullptr) and an explicit None both give an empty optional.
bool to_optional_u64(const char* arg, PyObject* obj, std::optional<std::uint64_t>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  std::uint64_t v;
  if (!to_u64(arg, obj, v)) return false;
  out = v;
  return true;
}

// The UTF-8 data belongs to the str object, so the view lives only as long as `obj`. A str that
// cannot be encoded, such as one with lone surrogates, fails here with the encoder's exception.
bool to_text(const char* arg, PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) return type_error(arg, "expected str, got " + type_name(obj));
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(len));
  return true;
}

// The owning variant copies the text, so the result outlives `obj`.
bool to_text(const char* arg, PyObject* obj, std::string& out) {
  std::string_view view;
  if (!to_text(arg, obj, view)) return false;
  out.assign(view);
  return true;
}

// Text conversion errors stay TypeErrors; an empty path or one containing a NUL byte raises
// ValueError.
bool to_path(const char* arg, PyObject* obj, std::string& out) {
  if (!to_text(arg, obj, out)) return false;
  const char* problem = nullptr;
  if (out.empty()) problem = "empty path";
  if (out.find('\0') != std::string::npos) problem = "embedded null character";
  if (problem == nullptr) return true;
  PyErr_Format(PyExc_ValueError, "argument '%s': %s", arg, problem);
  return false;
}

namespace {

// The int objects 0 to 255, made once and kept: a list of a value's bytes
// then takes only new references. Every caller holds the interpreter lock.
PyObject* const* byte_values() {
  // The objects are kept for the life of the process and are never released.
  static PyObject* values[256] = {};
  static bool ready = false;
  if (!ready) {
    for (int i = 0; i < 256; ++i) {
      // Already-made entries are skipped, so a call after an allocation failure resumes where it
      // stopped. `ready` is set only once all 256 exist.
      if (values[i] == nullptr) values[i] = PyLong_FromLong(i);
      if (values[i] == nullptr) return nullptr;
    }
    ready = true;
  }
  return values;
}

}  // namespace

// Returns a new list with one int per byte, e.g. {0, 255} gives [0, 255], and empty input gives
// []. Returns nullptr with an exception set on failure.
PyObject* bytes_to_int_list(std::span<const std::uint8_t> bytes) {
  PyObject* const* values = byte_values();
  if (values == nullptr) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(bytes.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    PyObject* v = values[bytes[i]];
    // PyList_SET_ITEM steals a reference, so each cached int gets one added reference per use.
    Py_INCREF(v);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

}  // namespace nimbrook::python
