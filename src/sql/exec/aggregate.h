// The aggregate functions of grouped SELECTs: which names they are, and the
// running state of one aggregate call over the rows of one group.
//
// Values are numeric by `SqlValue::to_f64` (NULL and text that does not read
// as a number add nothing). SUM, AVG, MIN, MAX and the variance family give
// NULL when no numeric value arrived; COUNT and APPROX_COUNT_DISTINCT always
// give a number; STRING_AGG / GROUP_CONCAT give a text or NULL; FIRST and
// LAST give the chosen value unchanged. An aggregate written without the
// argument it reads simply receives no values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/eval/sql_value.h"
#include "storage/hyperloglog.h"

namespace nimbrook::sql {

enum class AggregateKind : std::uint8_t {
  Sum,
  Avg,
  Min,
  Max,
  Count,
  First,
  Last,
  VarSamp,     // VAR_SAMP
  VarPop,      // VARIANCE, VAR_POP
  StddevSamp,  // STDDEV, STDDEV_SAMP
  StddevPop,   // STDDEV_POP
  StringAgg,   // STRING_AGG, GROUP_CONCAT
  ApproxCountDistinct,
};

// The kind of an aggregate name, ignoring ASCII case; none for any name
// that `is_aggregate_function` refuses.
std::optional<AggregateKind> aggregate_kind(std::string_view name);

// FIRST(v, t) and LAST(v, t): the value that came with the smallest
// (FIRST) or largest (LAST) numeric timestamp. A timestamp without a number
// is ignored; on a tie the earlier row stays; a NaN never replaces a held
// pair (but is held when it came first). `result` is NULL when no row had a
// numeric timestamp.
class TimedValue {
 public:
  SqlValue result() const { return value_; }

 protected:
  // Holds (t, v) when nothing is held yet or `t` beats the held timestamp.
  template <class Beats>
  void offer(const SqlValue& value, const SqlValue& timestamp, Beats beats) {
    const std::optional<double> t = timestamp.to_f64();
    if (!t) return;
    if (best_ && !beats(*t, *best_)) return;
    best_ = t;
    value_ = value;
  }

 private:
  std::optional<double> best_;
  SqlValue value_;
};

class FirstAccumulator : public TimedValue {
 public:
  void accumulate(const SqlValue& value, const SqlValue& timestamp) {
    offer(value, timestamp, [](double t, double held) { return t < held; });
  }
};

class LastAccumulator : public TimedValue {
 public:
  void accumulate(const SqlValue& value, const SqlValue& timestamp) {
    offer(value, timestamp, [](double t, double held) { return t > held; });
  }
};

namespace aggregate_state {

struct NumericState {  // SUM, AVG, MIN, MAX
  std::uint64_t n = 0;
  double sum = 0.0;
  double best = 0.0;  // MIN or MAX so far, once n > 0
};
struct CountState {  // COUNT
  std::uint64_t n = 0;
};
struct SpreadState {  // the variance family keeps every value for the two-pass sum
  std::vector<double> values;
};
struct JoinedTextState {  // STRING_AGG, GROUP_CONCAT
  std::vector<std::string> texts;
};

}  // namespace aggregate_state

// The running state of one aggregate call over one group's rows, fed in row
// order.
class AggregateAccumulator {
 public:
  explicit AggregateAccumulator(AggregateKind kind);

  // COUNT(*): one more row.
  void add_row();
  // One row's value of the call's argument.
  void add(const SqlValue& value);
  // FIRST/LAST: one row's value and timestamp.
  void add_timed(const SqlValue& value, const SqlValue& timestamp);

  // The aggregate's value; `separator` is used by STRING_AGG/GROUP_CONCAT.
  SqlValue result(std::string_view separator) const;

 private:
  // The sketch lives on the heap so that the other kinds stay small.
  using State = std::variant<aggregate_state::NumericState, aggregate_state::CountState,
                             aggregate_state::SpreadState, aggregate_state::JoinedTextState,
                             std::unique_ptr<storage::HyperLogLog>, FirstAccumulator,
                             LastAccumulator>;

  AggregateKind kind_;
  State state_;
};

}  // namespace nimbrook::sql
