// The ways a JOIN pairs the rows of its two tables. Each side comes in row
// key order, so a pk occurs at most once per side; the joined rows borrow
// the side rows, which must outlive them.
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
// A nested loop or cross join that would emit more than kMaxJoinRows rows
// fails instead of exhausting memory.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/joined_row.h"
#include "sql/parser/ast.h"

namespace nimbrook::sql {

inline constexpr std::size_t kMaxJoinRows = 10'000'000;

// True when `on` is `=` with the left table's pk on its left and the right
// table's pk on its right: the column pk, or a field access `<base>.pk`
// whose base is that table's name or pk (ASCII case ignored).
bool is_pk_eq_join(const std::optional<Expr>& on, std::string_view left_table,
                   std::string_view right_table);

std::vector<JoinedRow> hash_join_on_pk(const std::vector<VisibleRow>& left,
                                       const std::vector<VisibleRow>& right);
std::vector<JoinedRow> left_hash_join_on_pk(const std::vector<VisibleRow>& left,
                                            const std::vector<VisibleRow>& right);
std::vector<JoinedRow> right_hash_join_on_pk(const std::vector<VisibleRow>& left,
                                             const std::vector<VisibleRow>& right);

// `on` is evaluated on each pair with the left pk as the row's pk; `names`
// resolve table-qualified fields. Fails once more than `max_rows` rows
// would be emitted (at once, without ON).
[[nodiscard]] Result<std::vector<JoinedRow>> nested_loop_join(
    const std::vector<VisibleRow>& left, const std::vector<VisibleRow>& right,
    const std::optional<Expr>& on, const JoinNames& names, bool emit_unmatched_left,
    bool emit_unmatched_right, std::size_t max_rows = kMaxJoinRows);

// Fails, before pairing anything, when there would be more than `max_rows`
// pairs.
[[nodiscard]] Result<std::vector<JoinedRow>> cross_join(const std::vector<VisibleRow>& left,
                                                        const std::vector<VisibleRow>& right,
                                                        std::size_t max_rows = kMaxJoinRows);

}  // namespace nimbrook::sql
