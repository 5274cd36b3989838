// Name dispatch of the scalar function library.
#include "sql/eval/functions.h"

#include <string>
#include <unordered_map>

#include "sql/eval/functions_internal.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace nimbrook::sql {

namespace functions {

// The limit is inclusive: a result of exactly kMaxTextResultBytes passes, one byte more fails. The
// message carries `name` as given, so callers pass the upper-cased table name.
Status check_text_size(std::string_view name, std::size_t bytes) {
  if (bytes <= kMaxTextResultBytes) return {};
  return fail(NimbrookError::sql_execution(std::string(name) +
                                           ": text result exceeds the limit of " +
                                           std::to_string(kMaxTextResultBytes) + " bytes"));
}

std::size_t prefix_bytes(std::string_view s, std::uint64_t chars) {
  std::size_t pos = 0;
  // Each step advances by the byte length of one decoded character. The loop also stops at the end
  // of `s`, so asking for more characters than `s` holds yields s.size(), and zero characters
  // yields 0. Example: "héllo" with 2 characters is 1 byte for 'h' plus 2 for 'é', giving 3.
  for (std::uint64_t i = 0; i < chars && pos < s.size(); ++i) {
    pos += util::decode_utf8_step(s, pos).len;
  }
  return pos;
}

namespace {

// min_args is the fewest arguments the handler may assume are present. Calls with fewer never
// reach the handler.
struct Entry {
  std::size_t min_args;
  Handler handler;
};

const std::unordered_map<std::string_view, Entry>& function_table() {
  // Built once, on the first lookup, as a function-local static. The keys view string literals,
  // which live for the whole program, so the views never dangle. Every key is upper-case.
  static const std::unordered_map<std::string_view, Entry> table = {
      {"PI", {0, eval_numeric}},         {"ABS", {1, eval_numeric}},
      {"SIGN", {1, eval_numeric}},       {"CEIL", {1, eval_numeric}},
      {"CEILING", {1, eval_numeric}},    {"FLOOR", {1, eval_numeric}},
      {"SQRT", {1, eval_numeric}},       {"EXP", {1, eval_numeric}},
      {"LN", {1, eval_numeric}},         {"LOG", {1, eval_numeric}},
      {"LOG10", {1, eval_numeric}},      {"POW", {2, eval_numeric}},
      {"POWER", {2, eval_numeric}},      {"MOD", {2, eval_numeric}},
      {"ROUND", {1, eval_numeric}},      {"RANDOM", {0, eval_numeric}},

      {"LENGTH", {1, eval_text}},        {"UPPER", {1, eval_text}},
      {"LOWER", {1, eval_text}},         {"INITCAP", {1, eval_text}},
      {"TRIM", {1, eval_text}},          {"LTRIM", {1, eval_text}},
      {"RTRIM", {1, eval_text}},         {"REVERSE", {1, eval_text}},
      {"LEFT", {2, eval_text}},          {"RIGHT", {2, eval_text}},
      {"SUBSTR", {2, eval_text}},        {"SUBSTRING", {2, eval_text}},
      {"CONCAT", {0, eval_text}},        {"CONCAT_WS", {1, eval_text}},
      {"TO_CHAR", {1, eval_text}},       {"TYPEOF", {1, eval_text}},

      {"LPAD", {2, eval_text_edit}},     {"RPAD", {2, eval_text_edit}},
      {"REPEAT", {2, eval_text_edit}},   {"REPLACE", {3, eval_text_edit}},
      {"STRPOS", {2, eval_text_edit}},   {"POSITION", {2, eval_text_edit}},
      {"SPLIT_PART", {3, eval_text_edit}},

      {"IF", {3, eval_conditional}},     {"IIF", {3, eval_conditional}},
      {"COALESCE", {1, eval_conditional}}, {"NULLIF", {2, eval_conditional}},
      {"GREATEST", {0, eval_conditional}}, {"LEAST", {0, eval_conditional}},

      {"NOW", {0, eval_time}},           {"CURRENT_TIMESTAMP", {0, eval_time}},
      {"EPOCH", {0, eval_time}},         {"DATE_TRUNC", {2, eval_time}},
      {"EXTRACT", {2, eval_time}},       {"DATE_PART", {2, eval_time}},
      {"TIME_BUCKET", {2, eval_time}},   {"TIME_BUCKET_GAPFILL", {2, eval_time}},
      {"LOCF", {1, eval_time}},          {"INTERPOLATE", {1, eval_time}},
      {"RATE", {1, eval_time}},          {"DELTA", {1, eval_time}},
      {"MATCH", {0, eval_time}},         {"HIGHLIGHT", {2, eval_time}},
  };
  return table;
}

}  // namespace
}  // namespace functions

Result<SqlValue> eval_scalar_function(std::string_view name, const std::vector<Expr>& args,
                                      EvalContext& ctx) {
  // Lookup is by the upper-cased name, so "abs", "Abs" and "ABS" all find the same entry. The
  // error message keeps the name as written.
  const std::string upper = util::to_upper(name);
  const auto& table = functions::function_table();
  const auto it = table.find(upper);
  if (it == table.end()) {
    return fail(NimbrookError::sql_execution("unknown function: " + std::string(name)));
  }
  // Too few arguments gives SQL NULL, not an error, and evaluates no argument. Example:
  // SUBSTR('abc') has 1 argument against a minimum of 2, so it yields NULL.
  if (args.size() < it->second.min_args) return SqlValue::null();
  // The handler receives the table key rather than the local `upper`. That key is an upper-case
  // literal the families compare against, and it outlives this call.
  return it->second.handler(it->first, args, ctx);
}

}  // namespace nimbrook::sql
