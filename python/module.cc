// The `nimbrook` extension module: one class, PyDatabase, owning one open
// database with its language-model engine. The interpreter lock is held for
// the whole of every call, and every method runs inside `boundary`, so that
// no C++ exception reaches the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "api/open_database.h"
#include "args.h"
#include "convert_result.h"
#include "engine/database.h"
#include "engine/put_description.h"
#include "errors.h"

namespace nimbrook::python {
namespace {

struct PyDatabaseObject {
  PyObject_HEAD
  // Owned; deleted (which closes the database, then frees its engine) in
  // dealloc.
  api::OpenDatabase* open;
};

PyTypeObject* database_type = nullptr;

PyObject* database_new(PyTypeObject* type, PyObject*, PyObject*) {
  // tp_name is "nimbrook.PyDatabase"; the message names the class alone.
  const char* name = std::strrchr(type->tp_name, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s",
               name != nullptr ? name + 1 : type->tp_name);
  return nullptr;
}

void database_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<PyDatabaseObject*>(self);
  if (obj->open != nullptr && !obj->open->db->check_owner_process()) {
    // A copy inherited by a forked child: neither the engine's threads nor
    // the model library's are here, and closing either could hang. Both are
    // left as they are (the engine leaves its own copy alone the same way).
    obj->open = nullptr;
  }
  delete obj->open;
  obj->open = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

api::OpenDatabase& open_of(PyObject* self) {
  return *reinterpret_cast<PyDatabaseObject*>(self)->open;
}
engine::Database& db_of(PyObject* self) { return *open_of(self).db; }

// False, with RuntimeError set, when this process is a child forked after the
// database was opened: every method checks it before anything else.
bool usable_here(PyObject* self) {
  Status owner = db_of(self).check_owner_process();
  if (!owner) raise(owner.error());
  return owner.has_value();
}

PyObject* database_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!bind_args("open", {"path", "shard_count"}, 1, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  std::optional<std::uint64_t> shard_count;
  if (!to_path("path", a[0], path) || !to_optional_u64("shard_count", a[1], shard_count)) {
    return nullptr;
  }
  Config config;
  config.shard_count = shard_count.value_or(kDefaultShardCount);
  auto opened = api::OpenDatabase::open(path, std::move(config));
  if (!opened) return raise(opened.error());
  // Owned here until the object holds it: any failure on the way closes it.
  auto open = std::make_unique<api::OpenDatabase>(std::move(*opened));
  auto* obj = PyObject_New(PyDatabaseObject, database_type);
  if (obj == nullptr) return nullptr;
  obj->open = open.release();
  return reinterpret_cast<PyObject*>(obj);
}

PyObject* database_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::array<PyObject*, 4> a;
  if (!usable_here(self)) return nullptr;
  if (!bind_args("put", {"key", "doc", "valid_from", "valid_to"}, 4, args, nargs, kwnames, a)) {
    return nullptr;
  }
  std::span<const std::uint8_t> key;
  std::vector<std::uint8_t> doc;
  std::uint64_t valid_from = 0, valid_to = 0;
  if (!to_bytes("key", a[0], key) || !to_byte_sequence("doc", a[1], doc) ||
      !to_u64("valid_from", a[2], valid_from) || !to_u64("valid_to", a[3], valid_to)) {
    return nullptr;
  }
  const std::size_t doc_bytes = doc.size();
  auto ts = db_of(self).put(key, std::move(doc), valid_from, valid_to);
  if (!ts) return raise(ts.error());
  PyObject* stamp = PyLong_FromUnsignedLongLong(*ts);
  if (stamp != nullptr) return stamp;
  // The write stands: its error must not read as a refused put's.
  PyErr_Clear();
  NimbrookError stored = out_of_memory_error([&] {
    return engine::describe_put(key.size(), doc_bytes) + ": the write is stored, at commit timestamp " +
           std::to_string(*ts) + ", but its result could not be made";
  }, "put stored");
  stored.mark_write_stored();
  return raise(stored);
}

PyObject* database_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!usable_here(self)) return nullptr;
  if (!bind_args("get", {"key", "as_of", "valid_at"}, 1, args, nargs, kwnames, a)) return nullptr;
  std::span<const std::uint8_t> key;
  std::optional<std::uint64_t> as_of, valid_at;
  if (!to_bytes("key", a[0], key) || !to_optional_u64("as_of", a[1], as_of) ||
      !to_optional_u64("valid_at", a[2], valid_at)) {
    return nullptr;
  }
  auto value = db_of(self).get(key, as_of, valid_at);
  if (!value) return raise(value.error());
  if (!value->has_value()) Py_RETURN_NONE;
  return bytes_to_int_list(**value);
}

PyObject* database_sql(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!usable_here(self)) return nullptr;
  if (!bind_args("sql", {"query"}, 1, args, nargs, kwnames, a)) return nullptr;
  std::string_view query;
  if (!to_text("query", a[0], query)) return nullptr;
  // Document rows come as their stored parts: their objects are made from
  // the stored text at once, not from a row text written for the purpose.
  auto result = open_of(self).sql(query, sql::RowForm::DocumentParts);
  if (!result) return raise(result.error());
  return sql_result_to_py(*result);
}

PyObject* database_ask(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!usable_here(self)) return nullptr;
  if (!bind_args("ask", {"question"}, 1, args, nargs, kwnames, a)) return nullptr;
  std::string_view question;
  if (!to_text("question", a[0], question)) return nullptr;
  auto answer = open_of(self).ask(question);
  if (!answer) return raise(answer.error());
  PyObject* result = sql_result_to_py(answer->result);
  if (result == nullptr) return nullptr;
  PyObject* sql = PyUnicode_FromStringAndSize(answer->sql.data(),
                                              static_cast<Py_ssize_t>(answer->sql.size()));
  PyObject* dict = sql != nullptr ? PyDict_New() : nullptr;
  if (dict == nullptr || PyDict_SetItemString(dict, "sql", sql) < 0 ||
      PyDict_SetItemString(dict, "result", result) < 0) {
    Py_XDECREF(dict);
    dict = nullptr;
  }
  Py_XDECREF(sql);
  Py_DECREF(result);
  return dict;
}

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// What a call that ran short of memory could not do, from its arguments as
// given (which may not even be of the right types).
using Describe = std::string (*)(PyObject* const*, Py_ssize_t, PyObject*);

// The length of the argument at `position` or named `name`, if it has one.
std::optional<Py_ssize_t> arg_length(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                     Py_ssize_t position, const char* name) {
  PyObject* arg = position < nargs ? args[position] : nullptr;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; arg == nullptr && k < nkw; ++k) {
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), name) == 0) {
      arg = args[nargs + k];
    }
  }
  if (arg == nullptr || PyUnicode_Check(arg)) return std::nullopt;
  const Py_ssize_t length = PyObject_Length(arg);
  if (length < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return length;
}

std::string describe_open(PyObject* const*, Py_ssize_t, PyObject*) { return "opening a database"; }

std::string describe_put(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto key = arg_length(args, nargs, kwnames, 0, "key");
  const auto doc = arg_length(args, nargs, kwnames, 1, "doc");
  if (!key || !doc) return "put";
  return engine::describe_put(static_cast<std::size_t>(*key), static_cast<std::size_t>(*doc));
}

std::string describe_get(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto key = arg_length(args, nargs, kwnames, 0, "key");
  return key ? "get of a " + std::to_string(*key) + "-byte key" : "get";
}

std::string describe_sql(PyObject* const*, Py_ssize_t, PyObject*) {
  return "sql: making the Python objects of its result";
}

std::string describe_ask(PyObject* const*, Py_ssize_t, PyObject*) {
  return "ask: making the Python objects of its answer";
}

// What the interpreter calls: the method inside the boundary that no C++
// exception crosses. A MemoryError, raised on either side, says what could
// not be done.
template <FastMethod method, Describe describe>
PyObject* boundary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
  return guarded([&] { return method(self, args, nargs, kwnames); },
                 [&] { return describe(args, nargs, kwnames); });
}

template <FastMethod method, Describe describe>
PyCFunction entry() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(boundary<method, describe>));
}

PyMethodDef database_methods[] = {
    {"open", entry<database_open, describe_open>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open(path, shard_count=None)\n--\n\n"},
    {"put", entry<database_put, describe_put>(), METH_FASTCALL | METH_KEYWORDS,
     "put($self, key, doc, valid_from, valid_to)\n--\n\n"},
    {"get", entry<database_get, describe_get>(), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, as_of=None, valid_at=None)\n--\n\n"},
    {"sql", entry<database_sql, describe_sql>(), METH_FASTCALL | METH_KEYWORDS,
     "sql($self, query)\n--\n\n"},
    {"ask", entry<database_ask, describe_ask>(), METH_FASTCALL | METH_KEYWORDS,
     "ask($self, question)\n--\n\n"
     "Translate a natural language question to SQL via the embedded LLM,\n"
     "then execute it. Returns `{\"sql\": \"...\", \"result\": ...}`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot database_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(database_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
    {Py_tp_methods, database_methods},
    {0, nullptr},
};

PyType_Spec database_spec = {
    "nimbrook.PyDatabase",
    sizeof(PyDatabaseObject),
    0,
    Py_TPFLAGS_DEFAULT,
    database_slots,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "nimbrook", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace nimbrook::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_nimbrook() {
  using namespace nimbrook::python;
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  database_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&database_spec));
  if (database_type == nullptr ||
      PyModule_AddObjectRef(module, "PyDatabase", reinterpret_cast<PyObject*>(database_type)) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
