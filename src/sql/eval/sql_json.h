// Conversion between stored JSON values and SQL values.
#pragma once

#include "sql/eval/sql_value.h"
#include "util/json_reader.h"

namespace nimbrook::sql {

// null -> Null; a boolean -> Bool; any number -> Number (64-bit integers
// become the nearest float); a string -> Text; an array or object -> Text of
// its compact JSON form with object keys in ascending byte order.
SqlValue json_value_to_sql(const util::Json& value);

// Null -> null; Bool -> boolean; a finite Number -> a JSON float (written in
// its shortest round-trip form, 3 as 3.0); NaN and the infinities -> null;
// Text -> string.
util::Json sql_value_to_json(const SqlValue& value);

}  // namespace nimbrook::sql
