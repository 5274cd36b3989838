#include "convert_result.h"

#include <algorithm>
#include <string>
#include <vector>

#include "json_text_to_py.h"
#include "sql/eval/sql_json.h"
#include "util/utf8.h"

namespace nimbrook::python {

namespace {

PyObject* text_to_py(std::string_view bytes) {
  const std::string text = util::decode_utf8_lossy(bytes);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* object_to_py(const util::Json& object) {
  // ordered_json keeps input order; a dict is filled in byte order of keys.
  std::vector<std::pair<const std::string*, const util::Json*>> sorted;
  sorted.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) sorted.emplace_back(&it.key(), &*it);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return *a.first < *b.first; });
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [key, value] : sorted) {
    PyObject* py_key = text_to_py(*key);
    PyObject* py_value = py_key != nullptr ? json_to_py(*value) : nullptr;
    if (py_value == nullptr || PyDict_SetItem(dict, py_key, py_value) < 0) PyErr_Clear();
    Py_XDECREF(py_key);
    Py_XDECREF(py_value);
  }
  return dict;
}

PyObject* row_to_py(const std::string& row, bool raw_text, KeyCache& keys);

// A document row given in parts: {"doc": <the document>, "pk": <the pk>}.
PyObject* document_row_to_py(const std::string& doc, const std::string& pk, KeyCache& keys) {
  PyObject* dict = PyDict_New();
  // Keys in ascending order, as every object is filled.
  const auto set = [&](const char* name, PyObject* value) {
    PyObject* key = value != nullptr ? keys.get(name) : nullptr;
    const bool ok = key != nullptr && PyDict_SetItem(dict, key, value) == 0;
    Py_XDECREF(key);
    Py_XDECREF(value);
    return ok;
  };
  if (dict == nullptr || !set("doc", row_to_py(doc, false, keys)) || !set("pk", text_to_py(pk))) {
    Py_XDECREF(dict);
    return nullptr;
  }
  return dict;
}

// A row text as its Python value: its JSON value (json_to_py), or, for a
// text that is not JSON or is plain, the text as str.
PyObject* row_to_py(const std::string& row, bool raw_text, KeyCache& keys) {
  if (!raw_text) {
    if (PyObject* item = json_text_to_py(row, keys)) return item;
  }
  auto json = raw_text ? Result<util::Json>(fail(NimbrookError::json("plain text")))
                       : sql::parse_row_json(row);
  return json ? json_to_py(*json) : text_to_py(row);
}

// Pauses the cyclic garbage collector for its lifetime. While the rows of a
// result are made, every object made is reachable from the list being
// built, so a collection in between could free nothing; yet a large result
// makes enough containers to set off many of them, each walking every
// tracked object of the program. A collector that was disabled already
// stays disabled.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

}  // namespace

PyObject* json_to_py(const util::Json& value) {
  using Type = util::Json::value_t;
  switch (value.type()) {
    case Type::null: Py_RETURN_NONE;
    case Type::boolean: return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case Type::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(INT64_MAX)) return PyLong_FromUnsignedLongLong(n);
      return PyFloat_FromDouble(static_cast<double>(n));
    }
    case Type::number_integer: return PyLong_FromLongLong(value.get<std::int64_t>());
    case Type::number_float: return PyFloat_FromDouble(value.get<double>());
    case Type::string: return text_to_py(value.get_ref<const std::string&>());
    case Type::array: {
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(value.size()));
      if (list == nullptr) return nullptr;
      Py_ssize_t i = 0;
      for (const util::Json& element : value) {
        PyObject* item = json_to_py(element);
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, i++, item);
      }
      return list;
    }
    case Type::object: return object_to_py(value);
    case Type::binary:
    case Type::discarded: break;
  }
  Py_RETURN_NONE;
}

PyObject* sql_result_to_py(const sql::SqlResult& result) {
  if (const auto* affected = result.get_if<sql::SqlResult::Affected>()) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    PyObject* rows = PyLong_FromUnsignedLongLong(affected->rows_affected);
    PyObject* ts = affected->commit_ts ? PyLong_FromUnsignedLongLong(*affected->commit_ts)
                                       : Py_NewRef(Py_None);
    PyObject* message = text_to_py(affected->message);
    const bool ok = rows != nullptr && ts != nullptr && message != nullptr &&
                    PyDict_SetItemString(dict, "rows", rows) == 0 &&
                    PyDict_SetItemString(dict, "commit_ts", ts) == 0 &&
                    PyDict_SetItemString(dict, "message", message) == 0;
    Py_XDECREF(rows);
    Py_XDECREF(ts);
    Py_XDECREF(message);
    if (!ok) {
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  }
  if (const auto* rows = result.get_if<sql::SqlResult::Rows>()) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows->rows.size()));
    if (list == nullptr) return nullptr;
    const CollectorPause pause;
    KeyCache keys(rows->rows.size() > 1);
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      PyObject* item = rows->pks ? document_row_to_py(rows->rows[i], (*rows->pks)[i], keys)
                                 : row_to_py(rows->rows[i], rows->raw_text, keys);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  }
  return text_to_py(result.as<sql::SqlResult::Report>().text);
}

}  // namespace nimbrook::python
