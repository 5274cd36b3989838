// Date and time functions (NOW/CURRENT_TIMESTAMP/EPOCH, DATE_TRUNC,
// EXTRACT/DATE_PART, TIME_BUCKET/TIME_BUCKET_GAPFILL), the time-series
// markers (LOCF, INTERPOLATE, RATE, DELTA) and the full-text functions
// MATCH and HIGHLIGHT.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facet/text_tokenizer.h"
#include "sql/eval/datetime.h"
#include "sql/eval/functions.h"
#include "sql/eval/functions_internal.h"
#include "util/float_convert.h"
#include "util/unicode.h"

namespace nimbrook::sql {

namespace {

// Whole seconds of the wall clock; 0 when it reads before 1970.
double now_seconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec < 0 ? 0.0 : static_cast<double>(now.tv_sec);
}

// DATE_TRUNC(unit, ts), EXTRACT(field, ts), DATE_PART(field, ts): the unit
// must be a Text (else Null, and ts is not evaluated).
Result<SqlValue> calendar(std::string_view name, const functions::Args& args, EvalContext& ctx) {
  const SqlValue unit = NB_TRY(ctx.eval(args[0]));
  if (!unit.is_text()) return SqlValue::null();
  const std::string upper = util::to_upper(unit.as_text());
  const SqlValue ts = NB_TRY(ctx.eval(args[1]));
  const std::optional<double> x = functions::number_of(ts);
  if (!x) return SqlValue::null();
  const std::int64_t s = util::trunc_to_i64(*x);
  if (name == "DATE_TRUNC") return SqlValue::number(static_cast<double>(date_trunc_epoch(s, upper)));
  return SqlValue::number(extract_from_epoch(s, upper));
}

Result<SqlValue> time_bucket(const functions::Args& args, EvalContext& ctx) {
  const SqlValue interval = NB_TRY(ctx.eval(args[0]));
  std::optional<std::uint64_t> seconds;
  if (interval.is_text()) seconds = parse_interval_seconds(interval.as_text());
  if (interval.is_number()) seconds = util::trunc_to_u64(interval.as_number());
  // The time is evaluated (and its error returned) even when the interval
  // did not read.
  const SqlValue ts = NB_TRY(ctx.eval(args[1]));
  const std::optional<double> x = functions::number_of(ts);
  if (!seconds || *seconds == 0 || !x) return SqlValue::null();
  const std::uint64_t t = util::trunc_to_u64(*x);
  return SqlValue::number(static_cast<double>(t / *seconds * *seconds));
}

}  // namespace

std::string highlight_text(std::string_view text, std::string_view query) {
  std::vector<std::string> query_stems;
  for (const std::string& token : facet::fts::tokenize_text(query)) {
    query_stems.push_back(facet::fts::stem(token));
  }
  std::string out;
  for (std::string_view word : util::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    const std::string word_stem = facet::fts::stem(facet::fts::alphanumeric_lower(word));
    const bool hit = std::find(query_stems.begin(), query_stems.end(), word_stem) != query_stems.end();
    if (hit) out += "<<";
    out += word;
    if (hit) out += ">>";
  }
  return out;
}

namespace functions {

Result<SqlValue> eval_time(std::string_view name, const Args& args, EvalContext& ctx) {
  if (name == "NOW" || name == "CURRENT_TIMESTAMP" || name == "EPOCH") {
    return SqlValue::number(now_seconds());  // arguments are ignored
  }
  if (name == "DATE_TRUNC" || name == "EXTRACT" || name == "DATE_PART") {
    return calendar(name, args, ctx);
  }
  if (name == "TIME_BUCKET" || name == "TIME_BUCKET_GAPFILL") return time_bucket(args, ctx);
  if (name == "MATCH") return SqlValue::boolean(true);  // filtering happens in the SELECT pipeline
  if (name == "HIGHLIGHT") {
    const SqlValue text = NB_TRY(ctx.eval(args[0]));
    if (!text.is_text()) return SqlValue::null();
    const SqlValue query = NB_TRY(ctx.eval(args[1]));
    if (!query.is_text()) return SqlValue::null();
    // Every word grows by at most 4 bytes and is followed by at most one
    // byte of white space, so the result stays within three times the input.
    NB_TRY(check_text_size(name, text.as_text().size()));
    std::string out = highlight_text(text.as_text(), query.as_text());
    NB_TRY(check_text_size(name, out.size()));
    return SqlValue::text(std::move(out));
  }
  // LOCF, INTERPOLATE, RATE, DELTA: the value of their first argument.
  return ctx.eval(args[0]);
}

}  // namespace functions
}  // namespace nimbrook::sql
