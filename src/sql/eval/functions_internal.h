// Shared helpers of the scalar function families (not for use elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/sql_value.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql::functions {

using Args = std::vector<Expr>;

// A family entry point: the upper-cased function name (so one handler can
// serve several names), its argument expressions (at least the function's
// minimum) and the row context.
using Handler = Result<SqlValue> (*)(std::string_view name, const Args& args, EvalContext& ctx);

// "number of v": the numeric view (none for Null and unparsable text).
inline std::optional<double> number_of(const SqlValue& v) { return v.to_f64(); }

// "text of v": the text itself, or the sort text of any other kind.
inline std::string text_of(const SqlValue& v) {
  return v.is_text() ? v.as_text() : v.to_sort_string();
}

// The number of bytes the first `chars` characters of `s` take (all of `s`
// when it has fewer); an ill-formed subpart counts as one character.
std::size_t prefix_bytes(std::string_view s, std::uint64_t chars);

// Fails when a text result of `bytes` would pass kMaxTextResultBytes.
Status check_text_size(std::string_view name, std::size_t bytes);

// The families; the name table of functions.cc routes each name to one.
Result<SqlValue> eval_numeric(std::string_view name, const Args& args, EvalContext& ctx);
Result<SqlValue> eval_text(std::string_view name, const Args& args, EvalContext& ctx);
Result<SqlValue> eval_text_edit(std::string_view name, const Args& args, EvalContext& ctx);
Result<SqlValue> eval_conditional(std::string_view name, const Args& args, EvalContext& ctx);
Result<SqlValue> eval_time(std::string_view name, const Args& args, EvalContext& ctx);

}  // namespace nimbrook::sql::functions
