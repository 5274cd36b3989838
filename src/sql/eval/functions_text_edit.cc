// Text functions that search or build: LPAD/RPAD, REPEAT, REPLACE,
// STRPOS/POSITION, SPLIT_PART. Every result size is computed, and checked
// against the text limit, before the result is built.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sql/eval/functions.h"
#include "sql/eval/functions_internal.h"
#include "util/float_convert.h"
#include "util/utf8.h"

namespace nimbrook::sql::functions {

namespace {

// LPAD(s, length [, fill]) / RPAD: cut to `length` characters at the right,
// or pad with the fill's characters taken cyclically (a space unless the
// fill is a Text).
Result<SqlValue> pad(std::string_view name, const Args& args, EvalContext& ctx,
                     const std::string& t) {
  const SqlValue length = NB_TRY(ctx.eval(args[1]));
  const std::uint64_t target = util::trunc_to_u64(number_of(length).value_or(0.0));
  std::string fill = " ";
  if (args.size() >= 3) {
    SqlValue f = NB_TRY(ctx.eval(args[2]));
    if (f.is_text()) fill = std::move(f.as_text());
  }
  const std::uint64_t n = util::utf8_char_count(t);
  if (target <= n) return SqlValue::text(t.substr(0, prefix_bytes(t, target)));
  if (fill.empty()) return SqlValue::text(t);

  // Every character takes a byte at least, so a target past the byte limit
  // fails before any size arithmetic could overflow.
  NB_TRY(check_text_size(name, target));
  // Whole rounds of the fill, then the first characters of one more.
  const std::uint64_t pad_chars = target - n;
  const std::uint64_t fill_chars = util::utf8_char_count(fill);
  const std::uint64_t rounds = pad_chars / fill_chars;
  const std::size_t tail = prefix_bytes(fill, pad_chars % fill_chars);
  // rounds * fill.size() <= 4 * pad_chars <= 2^28: no overflow.
  const std::uint64_t bytes = rounds * fill.size() + tail + t.size();
  NB_TRY(check_text_size(name, bytes));
  std::string out;
  out.reserve(bytes);
  if (name == "RPAD") out += t;
  for (std::uint64_t i = 0; i < rounds; ++i) out += fill;
  out.append(fill, 0, tail);
  if (name == "LPAD") out += t;
  return SqlValue::text(std::move(out));
}

Result<SqlValue> repeat(std::string_view name, const Args& args, EvalContext& ctx,
                        const std::string& t) {
  const SqlValue count = NB_TRY(ctx.eval(args[1]));
  const std::uint64_t c =
      std::min(util::trunc_to_u64(number_of(count).value_or(0.0)), kMaxRepeatCount);
  // t.size() < 2^48 on every real machine and c <= 10000: no overflow.
  NB_TRY(check_text_size(name, t.size() * c));
  std::string out;
  out.reserve(t.size() * c);
  for (std::uint64_t i = 0; i < c; ++i) out += t;
  return SqlValue::text(std::move(out));
}

Result<SqlValue> replace(std::string_view name, const std::string& s, const std::string& from,
                         const std::string& to) {
  std::string out;
  if (from.empty()) {
    // `to` before every character and at the end.
    const std::uint64_t slots = util::utf8_char_count(s) + 1;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(slots, to.size(), &bytes) ||
        __builtin_add_overflow(bytes, s.size(), &bytes)) {
      bytes = UINT64_MAX;
    }
    NB_TRY(check_text_size(name, bytes));
    out.reserve(bytes);
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t len = util::decode_utf8_step(s, pos).len;
      out += to;
      out.append(s, pos, len);
      pos += len;
    }
    out += to;
    return SqlValue::text(std::move(out));
  }
  std::uint64_t hits = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + from.size())) {
    ++hits;
  }
  // Each hit replaces from.size() >= 1 bytes, so hits <= s.size().
  const std::uint64_t bytes = s.size() - hits * from.size() + hits * to.size();
  if (to.size() > from.size()) NB_TRY(check_text_size(name, bytes));
  out.reserve(bytes);
  std::size_t done = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, done)) {
    out.append(s, done, at - done);
    out += to;
    done = at + from.size();
  }
  out.append(s, done);
  return SqlValue::text(std::move(out));
}

// Part n (1-based) of `s` split at every non-overlapping `delim`, empty
// parts kept; an empty delimiter splits between characters and at both ends.
std::string split_part(std::string_view s, std::string_view delim, std::uint64_t n) {
  if (n == 0) return "";
  if (delim.empty()) {
    // Parts: "", each character, "".
    const std::uint64_t chars = util::utf8_char_count(s);
    if (n == 1 || n > chars + 1) return "";
    const std::size_t at = prefix_bytes(s, n - 2);
    return std::string(s.substr(at, util::decode_utf8_step(s, at).len));
  }
  std::size_t start = 0;
  for (std::uint64_t part = 1;; ++part) {
    const std::size_t at = s.find(delim, start);
    if (part == n) return std::string(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return "";
    start = at + delim.size();
  }
}

}  // namespace

Result<SqlValue> eval_text_edit(std::string_view name, const Args& args, EvalContext& ctx) {
  const SqlValue s = NB_TRY(ctx.eval(args[0]));
  if (s.is_null()) return SqlValue::null();
  const std::string t = text_of(s);
  if (name == "LPAD" || name == "RPAD") return pad(name, args, ctx, t);
  if (name == "REPEAT") return repeat(name, args, ctx, t);

  const SqlValue second = NB_TRY(ctx.eval(args[1]));
  if (second.is_null()) return SqlValue::null();
  const std::string u = text_of(second);
  if (name == "STRPOS" || name == "POSITION") {
    const std::size_t at = t.find(u);
    if (at == std::string::npos) return SqlValue::number(0.0);
    return SqlValue::number(1.0 + static_cast<double>(util::utf8_char_count(t.substr(0, at))));
  }
  const SqlValue third = NB_TRY(ctx.eval(args[2]));
  if (name == "SPLIT_PART") {
    const std::uint64_t n = util::trunc_to_u64(number_of(third).value_or(0.0));
    return SqlValue::text(split_part(t, u, n));
  }
  // REPLACE
  if (third.is_null()) return SqlValue::null();
  return replace(name, t, u, text_of(third));
}

}  // namespace nimbrook::sql::functions
