// SQL results and JSON values as Python objects, for the `sql` and `ask`
// methods. Each function returns a new reference, or nullptr with a Python
// exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "sql/exec/sql_result.h"
#include "util/json_reader.h"

namespace nimbrook::python {

// Affected -> {"rows": int, "commit_ts": int or None, "message": str};
// Rows -> a list with one element per row: the row's JSON value converted
// with json_to_py, or, for a row that is not JSON (and for every row marked
// as plain text), the row as str with invalid UTF-8 replaced by U+FFFD;
// Report -> str.
PyObject* sql_result_to_py(const sql::SqlResult& result);

// null -> None, booleans -> bool, an unsigned integer up to 2^63-1 or a
// negative integer -> int, a larger unsigned integer or any other number ->
// float, string -> str, array -> list, object -> dict filled in ascending
// key order (a member that fails to convert or insert is left out). The JSON
// reader's nesting limit bounds the recursion.
PyObject* json_to_py(const util::Json& value);

}  // namespace nimbrook::python
