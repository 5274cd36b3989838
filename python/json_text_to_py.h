// JSON text straight to Python objects, without a JSON DOM in between: the
// fast path of SQL result conversion. Gives exactly what json_to_py gives
// for the parsed text (see convert_result.h), or declines. The text is read
// by the JSON grammar (util/json_scan.h), so that a row the reader refuses
// only for bounds of its own converts too: however deep it nests, a number
// beyond a double's range as the float infinity of its sign, a lone
// surrogate escape, in a key or a string, as that code point (as Python's
// json module reads it), so that keys differing there stay distinct.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrook::python {

// A new reference to the Python value of `text`, or nullptr with no Python
// exception set when the text is not JSON or a Python object could not be
// made; the caller then converts through the JSON reader. `keys` caches the
// str objects of object keys across calls; it holds references until it is
// destroyed.
class KeyCache;
PyObject* json_text_to_py(std::string_view text, KeyCache& keys);

// Object keys made once per conversion of a whole result: rows of one table
// share their keys, and a cached str also keeps its hash.
class KeyCache {
 public:
  // A cache that is not `enabled` makes a fresh str for every key: for a
  // result of one row, which would not reuse any.
  explicit KeyCache(bool enabled = true) : enabled_(enabled) {}
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // A new reference to the str of `key` (valid UTF-8, but for lone
  // surrogates in their three-byte form), or nullptr with a Python
  // exception set.
  PyObject* get(std::string_view key);

 private:
  struct Entry {
    std::string text;
    PyObject* object = nullptr;
  };
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kMaxKeyBytes = 48;
  bool enabled_ = true;
  std::unique_ptr<Entry[]> slots_;  // made at the first key
};

}  // namespace nimbrook::python
