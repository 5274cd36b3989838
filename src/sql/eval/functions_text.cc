// Text functions that never grow their input much: LENGTH, UPPER, LOWER,
// INITCAP, TRIM/LTRIM/RTRIM, REVERSE, LEFT, RIGHT, SUBSTR/SUBSTRING, CONCAT,
// CONCAT_WS, TO_CHAR, TYPEOF.
#include <cstdint>
#include <string>

#include "sql/eval/functions.h"
#include "sql/eval/functions_internal.h"
#include "util/float_convert.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace nimbrook::sql::functions {

namespace {

// A full case mapping at most triples the bytes of a character and at most
// shrinks them to a third (the Kelvin sign to "k"), so an input beyond three
// limits cannot give an acceptable result and is refused before mapping.
Result<std::string> map_case(std::string_view name, const std::string& s, bool upper) {
  NB_TRY(check_text_size(name, s.size() / 3));
  std::string out = upper ? util::to_upper(s) : util::to_lower(s);
  // The result is checked again because mapping can also grow the text up to threefold.
  NB_TRY(check_text_size(name, out.size()));
  return out;
}

// Words are split at white space and rejoined with single spaces, so leading, trailing and
// repeated white space collapse. Example: "hELLO   wORLD" becomes "Hello World".
Result<SqlValue> initcap(std::string_view name, const std::string& s) {
  std::string out;
  for (std::string_view word : util::split_white_space(s)) {
    if (!out.empty()) out.push_back(' ');
    // The byte length of the word's first character. Only that character is upper-cased; the rest
    // of the word is lower-cased.
    const std::size_t first = util::decode_utf8_step(word, 0).len;
    out += NB_TRY(map_case(name, std::string(word.substr(0, first)), true));
    out += NB_TRY(map_case(name, std::string(word.substr(first)), false));
    // map_case bounds each piece alone, so the running total is checked after every word.
    NB_TRY(check_text_size(name, out.size()));
  }
  return SqlValue::text(std::move(out));
}

// Each character's bytes are copied to the mirrored position counted from the end, so multi-byte
// characters stay intact. Example: "aé" (3 bytes) puts 'é' at bytes 0–1 and 'a' at byte 2, giving
// "éa".
std::string reverse_chars(std::string_view s) {
  std::string out(s.size(), '\0');
  std::size_t end = s.size();
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t len = util::decode_utf8_step(s, pos).len;
    end -= len;
    s.substr(pos, len).copy(out.data() + end, len);
    pos += len;
  }
  return out;
}

// SUBSTR(s, start [, length]) with 1-based positions; the start is raised
// to 1 before the length is counted.
Result<SqlValue> substr(const Args& args, EvalContext& ctx, const std::string& t) {
  const SqlValue start = NB_TRY(ctx.eval(args[1]));
  const std::optional<double> start_num = number_of(start);
  // A start with no numeric view counts as 1. A start below 1 is raised to 1, so SUBSTR('hello',
  // 0, 3) gives "hel".
  std::int64_t p = start_num ? util::trunc_to_i64(*start_num) : 1;
  if (p < 1) p = 1;
  const std::size_t skip = prefix_bytes(t, static_cast<std::uint64_t>(p - 1));
  // A start past the last character gives the empty text.
  if (skip >= t.size()) return SqlValue::text("");
  std::string_view rest = std::string_view(t).substr(skip);
  if (args.size() < 3) return SqlValue::text(std::string(rest));
  const SqlValue length = NB_TRY(ctx.eval(args[2]));
  // A missing numeric view for the length counts as 0 characters, which gives "".
  const std::uint64_t l = util::trunc_to_u64(number_of(length).value_or(0.0));
  return SqlValue::text(std::string(rest.substr(0, prefix_bytes(rest, l))));
}

Result<SqlValue> concat(std::string_view name, const Args& args, EvalContext& ctx) {
  std::string out;
  for (const Expr& arg : args) {
    const SqlValue v = NB_TRY(ctx.eval(arg));
    // NULL arguments are skipped, but an argument that fails still fails the whole CONCAT.
    if (v.is_null()) continue;
    const std::string piece = text_of(v);
    // The size is checked before appending, so the limit holds before the string grows.
    NB_TRY(check_text_size(name, out.size() + piece.size()));
    out += piece;
  }
  return SqlValue::text(std::move(out));
}

Result<SqlValue> concat_ws(std::string_view name, const Args& args, EvalContext& ctx) {
  const SqlValue sep_value = NB_TRY(ctx.eval(args[0]));
  // A NULL separator makes the whole result NULL, and no other argument is evaluated.
  if (sep_value.is_null()) return SqlValue::null();
  const std::string sep = text_of(sep_value);
  std::string out;
  bool first = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    Result<SqlValue> v = ctx.eval(args[i]);
    if (!v) {
      ignore_error(v, "CONCAT_WS skips an argument that fails, like a Null one");
      continue;
    }
    if (v->is_null()) continue;
    const std::string piece = text_of(*v);
    const std::size_t extra = (first ? 0 : sep.size()) + piece.size();
    NB_TRY(check_text_size(name, out.size() + extra));
    // The separator goes only between pieces actually kept. Example: CONCAT_WS('-', 'a', NULL,
    // 'b') gives "a-b".
    if (!first) out += sep;
    out += piece;
    first = false;
  }
  return SqlValue::text(std::move(out));
}

}  // namespace

Result<SqlValue> eval_text(std::string_view name, const Args& args, EvalContext& ctx) {
  // These two are handled first because CONCAT may have zero arguments, so args[0] below might not
  // exist for them.
  if (name == "CONCAT") return concat(name, args, ctx);
  if (name == "CONCAT_WS") return concat_ws(name, args, ctx);

  const SqlValue v = NB_TRY(ctx.eval(args[0]));
  if (name == "TYPEOF") {
    // TYPEOF answers for every kind, NULL included, before any NULL check.
    switch (v.kind()) {
      case SqlValue::Kind::Null: return SqlValue::text("null");
      case SqlValue::Kind::Bool: return SqlValue::text("boolean");
      case SqlValue::Kind::Number: return SqlValue::text("number");
      case SqlValue::Kind::Text: return SqlValue::text("text");
    }
  }
  // The functions of Text only.
  if (name == "LENGTH" || name == "UPPER" || name == "LOWER" || name == "INITCAP") {
    // Numbers and booleans give NULL here rather than being converted to text.
    if (!v.is_text()) return SqlValue::null();
    const std::string& s = v.as_text();
    // LENGTH counts bytes, not characters: LENGTH('é') is 2.
    if (name == "LENGTH") return SqlValue::number(static_cast<double>(s.size()));
    if (name == "INITCAP") return initcap(name, s);
    return SqlValue::text(NB_TRY(map_case(name, s, name == "UPPER")));
  }

  // From here on a NULL first argument gives NULL without evaluating the remaining arguments.
  if (v.is_null()) return SqlValue::null();
  if (name == "TO_CHAR") {
    return SqlValue::text(v.is_number() ? format_number(v.as_number()) : text_of(v));
  }
  // Numbers and booleans become their sort text here, unlike TO_CHAR's number formatting.
  const std::string t = text_of(v);
  if (name == "TRIM") return SqlValue::text(std::string(util::trim_white_space(t)));
  if (name == "LTRIM") return SqlValue::text(std::string(util::trim_white_space_start(t)));
  if (name == "RTRIM") return SqlValue::text(std::string(util::trim_white_space_end(t)));
  if (name == "REVERSE") return SqlValue::text(reverse_chars(t));
  if (name == "SUBSTR" || name == "SUBSTRING") return substr(args, ctx, t);

  // LEFT and RIGHT: n = the count truncated unsigned; none gives 0.
  const SqlValue count = NB_TRY(ctx.eval(args[1]));
  const std::uint64_t n = util::trunc_to_u64(number_of(count).value_or(0.0));
  // LEFT keeps the first n characters, or all of `t` when it has fewer.
  if (name == "LEFT") return SqlValue::text(t.substr(0, prefix_bytes(t, n)));
  const std::uint64_t total = util::utf8_char_count(t);
  // This guard also keeps total - n below from wrapping around.
  if (n >= total) return SqlValue::text(t);
  // RIGHT skips total - n characters. Example: RIGHT('héllo', 2) skips 3 characters (4 bytes) and
  // gives "lo".
  return SqlValue::text(t.substr(prefix_bytes(t, total - n)));
}

}  // namespace nimbrook::sql::functions
