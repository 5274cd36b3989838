// Argument binding and conversion for the module's methods. Every function
// returns false (or nullptr) with a Python exception set on failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrook::python {

// Binds fast-call arguments (positional, then keywords named by `kwnames`)
// to the parameter slots `names`; the first `required` are mandatory and the
// rest default to nullptr. Raises TypeError like CPython for missing,
// duplicate, unexpected or too many arguments.
// `out` has one slot per name.
bool bind_args(const char* func, std::initializer_list<const char*> names, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out);

// Conversions; `arg` names the argument in the TypeError message
// "argument '<arg>': <reason>". Integers out of range raise OverflowError.
// A bytes object's contents, borrowed: the view lives as long as `obj`.
bool to_bytes(const char* arg, PyObject* obj, std::span<const std::uint8_t>& out);
// Any sequence of ints 0..255 except a str. An object exporting a buffer of
// unsigned bytes is copied whole; any other sequence is walked item by item.
bool to_byte_sequence(const char* arg, PyObject* obj, std::vector<std::uint8_t>& out);
bool to_u64(const char* arg, PyObject* obj, std::uint64_t& out);
// None (or a missing argument) gives nullopt.
bool to_optional_u64(const char* arg, PyObject* obj, std::optional<std::uint64_t>& out);
// A str's UTF-8 form, borrowed: the view lives as long as `obj`, so a long
// text is never copied on its way in.
bool to_text(const char* arg, PyObject* obj, std::string_view& out);
bool to_text(const char* arg, PyObject* obj, std::string& out);
// A directory path: a str as for to_text that is neither empty nor holds a
// NUL character (either raises ValueError), so that nothing is ever created
// anywhere but where the path names.
bool to_path(const char* arg, PyObject* obj, std::string& out);

// A list with one int per byte.
PyObject* bytes_to_int_list(std::span<const std::uint8_t> bytes);

}  // namespace nimbrook::python
