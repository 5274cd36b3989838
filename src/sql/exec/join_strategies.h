// The ways a JOIN pairs the rows of its two tables. Each side comes in row
// key order, so a pk occurs at most once per side; the joined rows borrow
// the side rows, which must outlive them. Every strategy hands its joined
// rows, in join order, to a sink: the caller counts them, groups them or
// keeps them, so that a count needs no row storage. An error the sink
// returns ends the pairing with that error.
//
// - ON left.pk = right.pk (`is_pk_eq_join`) runs as a hash join in time
//   linear in the sides: inner (a map over the smaller side, the left one
//   on a tie; output in the order of the walked side), left outer (one row
//   per left row) or right outer (one row per right row); the joined pk is
//   the shared pk, or the present side's pk.
// - Any other ON runs as a nested loop: every pair, in left-then-right
//   order, whose ON value is truthy is emitted with the left pk (an ON that
//   fails to evaluate does not match); then unmatched left rows, then
//   unmatched right rows, when wanted.
// - CROSS JOIN emits every pair with the pk "<left pk>_<right pk>".
//
// Joined rows that are kept are charged to a `JoinBudget`, which bounds
// their number and the bytes a join holds (its kept rows and its result
// rows), so that no join exhausts memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/joined_row.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

inline constexpr std::size_t kMaxJoinRows = 10'000'000;
inline constexpr std::size_t kMaxJoinBytes = std::size_t{1} << 30;  // 1 GiB

// The bounds of one join.
struct JoinLimits {
  std::size_t max_rows = kMaxJoinRows;
  std::size_t max_bytes = kMaxJoinBytes;
};

// What one join holds so far. A charge past a bound fails with
// "JOIN would produce more than <max_rows> rows; add a join condition or a
// WHERE restriction" or "JOIN would materialise more than <max_bytes>
// bytes; add a join condition or a WHERE restriction".
class JoinBudget {
 public:
  explicit JoinBudget(JoinLimits limits = {}) : limits_(limits) {}

  // Fails, charging nothing, when `rows` more kept rows whose pks are
  // `pk_size` bytes long would pass a bound: for a join that is known to
  // keep every pair, before it pairs any.
  [[nodiscard]] Status expect_rows(std::uint64_t rows, std::size_t pk_size) const;
  // One more joined row kept.
  [[nodiscard]] Status charge_row(const JoinedRow& row);
  // One more result row (what it holds, not only what it shows).
  [[nodiscard]] Status charge_result(const std::string& row);

 private:
  [[nodiscard]] Status charge_bytes(std::size_t bytes);
  JoinLimits limits_;
  std::size_t rows_ = 0;
  std::size_t bytes_ = 0;
};

// Receives the joined rows of a strategy, in join order.
using JoinSink = std::function<Status(JoinedRow)>;

// True when `on` is `=` with the left table's pk on its left and the right
// table's pk on its right: the column pk, or a field access `<base>.pk`
// whose base is that table's name or pk (ASCII case ignored).
bool is_pk_eq_join(const std::optional<Expr>& on, std::string_view left_table,
                   std::string_view right_table);

[[nodiscard]] Status hash_join_on_pk(std::span<const RowView> left,
                                     std::span<const RowView> right, const JoinSink& sink);
[[nodiscard]] Status left_hash_join_on_pk(std::span<const RowView> left,
                                          std::span<const RowView> right,
                                          const JoinSink& sink);
[[nodiscard]] Status right_hash_join_on_pk(std::span<const RowView> left,
                                           std::span<const RowView> right,
                                           const JoinSink& sink);

// `on` is evaluated on each pair with the left pk as the row's pk; `names`
// resolve table-qualified fields.
[[nodiscard]] Status nested_loop_join(std::span<const RowView> left,
                                      std::span<const RowView> right,
                                      const std::optional<Expr>& on, const JoinNames& names,
                                      bool emit_unmatched_left, bool emit_unmatched_right,
                                      const JoinSink& sink);

[[nodiscard]] Status cross_join(std::span<const RowView> left,
                                std::span<const RowView> right, const JoinSink& sink);

}  // namespace nimbrook::sql
