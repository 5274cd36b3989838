/*
 * Turns aggregate names into kinds and runs one aggregate call over a group's rows. The
 * constructor picks the single state alternative that the kind uses. `add_row`, `add` and
 * `add_timed` each act only on the alternatives they concern and leave the others unchanged.
 * `result` reads the held state out, using `kind_` to tell apart kinds that share a state, such as
 * SUM and MAX.
 */
#include "sql/exec/aggregate.h"

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>

#include "sql/parser/ascii_case.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {
namespace {

using aggregate_state::CountState;
using aggregate_state::JoinedTextState;
using aggregate_state::NumericState;
using aggregate_state::SpreadState;

// The variance family: sum of squared deviations from the mean over n, or
// over n - 1 (by 1 when n = 1) for the sample forms.
SqlValue spread_result(AggregateKind kind, const std::vector<double>& values) {
  // Only numeric readings reach `values`, so a group with no number gives NULL.
  if (values.empty()) return SqlValue::null();
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  for (double x : values) sum += x;
  const double mean = sum / n;
  double squares = 0.0;
  for (double x : values) squares += (x - mean) * (x - mean);
  const bool sample = kind == AggregateKind::VarSamp || kind == AggregateKind::StddevSamp;
  // A sample over one value divides by 1 rather than 0, giving 0. For {2, 4} the mean is 3 and the
  // squares sum to 2, so VAR_SAMP is 2/1 = 2 and VAR_POP is 2/2 = 1.
  const double variance = squares / (sample ? (values.size() > 1 ? n - 1.0 : 1.0) : n);
  const bool root = kind == AggregateKind::StddevSamp || kind == AggregateKind::StddevPop;
  return SqlValue::number(root ? std::sqrt(variance) : variance);
}

}  // namespace

std::optional<AggregateKind> aggregate_kind(std::string_view name) {
  // Case is ignored by comparing upper-cased names. Some kinds have two accepted names.
  const std::string upper = ascii_upper(name);
  using K = AggregateKind;
  if (upper == "SUM") return K::Sum;
  if (upper == "AVG") return K::Avg;
  if (upper == "MIN") return K::Min;
  if (upper == "MAX") return K::Max;
  if (upper == "COUNT") return K::Count;
  if (upper == "FIRST") return K::First;
  if (upper == "LAST") return K::Last;
  if (upper == "VAR_SAMP") return K::VarSamp;
  if (upper == "VARIANCE" || upper == "VAR_POP") return K::VarPop;
  if (upper == "STDDEV" || upper == "STDDEV_SAMP") return K::StddevSamp;
  if (upper == "STDDEV_POP") return K::StddevPop;
  if (upper == "STRING_AGG" || upper == "GROUP_CONCAT") return K::StringAgg;
  if (upper == "APPROX_COUNT_DISTINCT") return K::ApproxCountDistinct;
  return std::nullopt;
}

AggregateAccumulator::AggregateAccumulator(AggregateKind kind) : kind_(kind) {
  using K = AggregateKind;
  switch (kind) {
    case K::Sum:
    case K::Avg:
    case K::Min:
    case K::Max: state_.emplace<NumericState>(); break;
    case K::Count: state_.emplace<CountState>(); break;
    case K::First: state_.emplace<FirstAccumulator>(); break;
    case K::Last: state_.emplace<LastAccumulator>(); break;
    case K::VarSamp:
    case K::VarPop:
    case K::StddevSamp:
    case K::StddevPop: state_.emplace<SpreadState>(); break;
    case K::StringAgg: state_.emplace<JoinedTextState>(); break;
    case K::ApproxCountDistinct:
      // The sketch is created here, so the pointer alternative is never null after construction.
      state_.emplace<std::unique_ptr<storage::HyperLogLog>>(std::make_unique<storage::HyperLogLog>());
      break;
  }
}

void AggregateAccumulator::add_row() {
  // Only COUNT(*) state counts rows; every other state ignores this call.
  if (auto* counter = std::get_if<CountState>(&state_)) ++counter->n;
}

void AggregateAccumulator::add(const SqlValue& value) {
  std::visit(Overloaded{
                 [&](NumericState& s) {
                   const std::optional<double> x = value.to_f64();
                   if (!x) return;
                   // The sum is kept for every kind sharing this state, even MIN and MAX, which
                   // never read it.
                   s.sum += *x;
                   // A NaN is chosen only when every value is NaN.
                   const bool better = kind_ == AggregateKind::Min ? *x < s.best : *x > s.best;
                   // Comparisons against a held NaN are false, so the `isnan` test is what lets a
                   // later number replace it. NaN then 3 holds NaN first, then 3.
                   if (s.n == 0 || better || std::isnan(s.best)) s.best = *x;
                   ++s.n;
                 },
                 [&](CountState& s) {
                   // COUNT(expr) counts every non-NULL value, including text that does not read as
                   // a number.
                   if (!value.is_null()) ++s.n;
                 },
                 [&](SpreadState& s) {
                   if (const std::optional<double> x = value.to_f64()) s.values.push_back(*x);
                 },
                 [&](JoinedTextState& s) {
                   // Numbers and booleans are joined by their sort strings, so 2.5 joins as "2.5"
                   // and true as "true".
                   if (!value.is_null()) s.texts.push_back(value.to_sort_string());
                 },
                 [&](std::unique_ptr<storage::HyperLogLog>& s) {
                   if (value.is_null()) return;
                   const std::string text = value.to_sort_string();
                   // The sketch sees the bytes of the sort string, so the number 3 and the text
                   // "3" count as one value.
                   s->add(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
                 },
                 [](FirstAccumulator&) {},
                 [](LastAccumulator&) {},
             },
             state_);
}

void AggregateAccumulator::add_timed(const SqlValue& value, const SqlValue& timestamp) {
  // Only FIRST and LAST states take timed rows; for other kinds the call does nothing.
  if (auto* first = std::get_if<FirstAccumulator>(&state_)) first->accumulate(value, timestamp);
  if (auto* last = std::get_if<LastAccumulator>(&state_)) last->accumulate(value, timestamp);
}

SqlValue AggregateAccumulator::result(std::string_view separator) const {
  return std::visit(
      Overloaded{
          [&](const NumericState& s) {
            // With no numeric value, SUM, AVG, MIN and MAX all give NULL.
            if (s.n == 0) return SqlValue::null();
            if (kind_ == AggregateKind::Sum) return SqlValue::number(s.sum);
            if (kind_ == AggregateKind::Avg) {
              return SqlValue::number(s.sum / static_cast<double>(s.n));
            }
            return SqlValue::number(s.best);
          },
          [](const CountState& s) { return SqlValue::number(static_cast<double>(s.n)); },
          [&](const SpreadState& s) { return spread_result(kind_, s.values); },
          [&](const JoinedTextState& s) {
            if (s.texts.empty()) return SqlValue::null();
            // The separator goes only between texts: "a" and "b" with "," give "a,b", and a single
            // text has none.
            std::string out = s.texts[0];
            for (std::size_t i = 1; i < s.texts.size(); ++i) {
              out += separator;
              out += s.texts[i];
            }
            return SqlValue::text(std::move(out));
          },
          [](const std::unique_ptr<storage::HyperLogLog>& s) {
            return SqlValue::number(static_cast<double>(s->count()));
          },
          [](const FirstAccumulator& s) { return s.result(); },
          [](const LastAccumulator& s) { return s.result(); },
      },
      state_);
}

}  // namespace nimbrook::sql
