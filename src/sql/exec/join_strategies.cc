/*
 * Carries out the join strategies and the join budget declared in the header. All three pk hash
 * joins go through `probe_by_pk`, which maps one side's pks to its rows and walks the other side
 * in order, so the walked side fixes the output order. `nested_loop_join` evaluates ON on every
 * pair and records which rows matched so that outer rows can be emitted afterwards, while
 * `cross_join` pairs everything. `JoinBudget` keeps running totals of kept rows and bytes and
 * checks each charge against the room that is left, so the totals never pass their bounds.
 */
#include "sql/exec/join_strategies.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "sql/parser/ascii_case.h"

namespace nimbrook::sql {

namespace {

// Whether `operand` names the pk of the table `table`.
bool refers_to_pk(const Expr& operand, std::string_view table) {
  // A bare `pk` column counts for either table: the table name is checked only for a qualified
  // access.
  if (const auto* column = operand.get_if<Expr::Column>()) {
    return equals_ignore_ascii_case(column->name, "pk");
  }
  const auto* access = operand.get_if<Expr::FieldAccess>();
  // Accepts `<table>.pk` and `pk.pk` with exactly one path step, so `orders.pk.x` does not count.
  return access != nullptr && access->path.size() == 1 &&
         equals_ignore_ascii_case(access->path[0], "pk") &&
         (equals_ignore_ascii_case(access->column, table) ||
          equals_ignore_ascii_case(access->column, "pk"));
}

using PkIndex = std::unordered_map<std::string_view, const RowView*>;

// Walks `walked` in order and pairs each row with the row of `indexed`
// that has its pk (one map over `indexed`); a row without a partner is kept
// alone when `keep_unmatched`. The joined pk is the walked row's pk.
Status probe_by_pk(std::span<const RowView> walked, std::span<const RowView> indexed,
                   bool walked_is_left, bool keep_unmatched, const JoinSink& sink) {
  PkIndex index;
  index.reserve(indexed.size());
  // Keys are views into the indexed rows' pks, so the map is valid only while `indexed` lives;
  // `emplace` keeps the first row for a pk, and each side holds a pk at most once.
  for (const RowView& row : indexed) index.emplace(row.pk, &row);
  for (const RowView& row : walked) {
    const auto it = index.find(row.pk);
    const RowView* partner = it != index.end() ? it->second : nullptr;
    // Inner joins drop a walked row that has no partner, while outer joins keep it with a null
    // partner.
    if (partner == nullptr && !keep_unmatched) continue;
    // The walked side's slot is fixed by `walked_is_left`, so left and right keep their places
    // whichever side was indexed.
    NB_TRY(sink(walked_is_left ? JoinedRow{std::string(row.pk), &row, partner}
                               : JoinedRow{std::string(row.pk), partner, &row}));
  }
  return {};
}

NimbrookError too_many_rows(std::size_t max_rows) {
  return NimbrookError::sql_execution("JOIN would produce more than " + std::to_string(max_rows) +
                                      " rows; add a join condition or a WHERE restriction");
}

NimbrookError too_many_bytes(std::size_t max_bytes) {
  return NimbrookError::sql_execution("JOIN would materialise more than " +
                                      std::to_string(max_bytes) +
                                      " bytes; add a join condition or a WHERE restriction");
}

// What a kept joined row costs: the row and its pk's text.
std::size_t row_cost(std::size_t pk_size) { return sizeof(JoinedRow) + pk_size; }

}  // namespace

Status JoinBudget::expect_rows(std::uint64_t rows, std::size_t pk_size) const {
  // Subtracting instead of adding avoids overflow, since `rows_` never passes `max_rows`; for
  // bytes, (max_bytes - bytes_) / cost is how many rows still fit, e.g. 600 bytes of room at cost
  // 60 allows 10 rows, and 11 fails.
  if (rows > limits_.max_rows - rows_) return fail(too_many_rows(limits_.max_rows));
  if (rows > (limits_.max_bytes - bytes_) / row_cost(pk_size)) {
    return fail(too_many_bytes(limits_.max_bytes));
  }
  return {};
}

Status JoinBudget::charge_row(const JoinedRow& row) {
  // Refusing at equality allows exactly `max_rows` kept rows; the next one fails.
  if (rows_ == limits_.max_rows) return fail(too_many_rows(limits_.max_rows));
  ++rows_;
  return charge_bytes(row_cost(row.pk.size()));
}

Status JoinBudget::charge_result(const std::string& row) {
  // Capacity is charged, not size, so reserved but unused space counts too.
  return charge_bytes(sizeof(std::string) + row.capacity());
}

Status JoinBudget::charge_bytes(std::size_t bytes) {
  // `bytes_` never passes `max_bytes`, so the subtraction cannot wrap.
  if (bytes > limits_.max_bytes - bytes_) return fail(too_many_bytes(limits_.max_bytes));
  bytes_ += bytes;
  return {};
}

bool is_pk_eq_join(const std::optional<Expr>& on, std::string_view left_table,
                   std::string_view right_table) {
  if (!on) return false;
  // Only a top-level `=` qualifies: `a.pk = b.pk AND x` or the reversed `right.pk = left.pk` falls
  // to the nested loop.
  const auto* eq = on->get_if<Expr::BinOp>();
  return eq != nullptr && eq->op == BinOperator::Eq && refers_to_pk(*eq->left, left_table) &&
         refers_to_pk(*eq->right, right_table);
}

Status hash_join_on_pk(std::span<const RowView> left, std::span<const RowView> right,
                       const JoinSink& sink) {
  // Indexes the smaller side and walks the larger one; on a tie the left side is indexed and the
  // output follows the right side's order.
  if (left.size() <= right.size()) return probe_by_pk(right, left, false, false, sink);
  return probe_by_pk(left, right, true, false, sink);
}

Status left_hash_join_on_pk(std::span<const RowView> left,
                            std::span<const RowView> right, const JoinSink& sink) {
  // Left outer walks the left side, so every left row appears once, with or without a partner.
  return probe_by_pk(left, right, true, true, sink);
}

Status right_hash_join_on_pk(std::span<const RowView> left,
                             std::span<const RowView> right, const JoinSink& sink) {
  // Right outer walks the right side and indexes the left.
  return probe_by_pk(right, left, false, true, sink);
}

Status nested_loop_join(std::span<const RowView> left, std::span<const RowView> right,
                        const std::optional<Expr>& on, const JoinNames& names,
                        bool emit_unmatched_left, bool emit_unmatched_right,
                        const JoinSink& sink) {
  // A flag is set by any matching pair, so a row is emitted unmatched only if it matched nothing
  // at all.
  std::vector<bool> left_matched(left.size());
  std::vector<bool> right_matched(right.size());
  // Side documents are parsed once, not once per pair: the right ones for
  // the whole loop, the left one for its row of pairs.
  const bool with_document = on && expr_reads_document(*on);
  // One cache slot per right row for the whole loop; the left document is cached once per outer
  // row and reset below.
  std::vector<std::optional<util::Json>> right_parsed(right.size());
  std::optional<util::Json> left_parsed;
  for (std::size_t i = 0; i < left.size(); ++i) {
    left_parsed.reset();
    for (std::size_t j = 0; j < right.size(); ++j) {
      bool match = true;
      if (on) {
        JoinedRowScope scope(names, left[i].pk, &left[i], &right[j], with_document, &left_parsed,
                             &right_parsed[j]);
        const Result<SqlValue> value = scope.context().eval(*on);
        ignore_error(value, "an ON condition that fails to evaluate does not match");
        // An evaluation error counts as no match, the same as a false or NULL value.
        match = value && is_truthy(*value);
      }
      if (!match) continue;
      left_matched[i] = true;
      right_matched[j] = true;
      NB_TRY(sink(JoinedRow{std::string(left[i].pk), &left[i], &right[j]}));
    }
  }
  if (emit_unmatched_left) {
    for (std::size_t i = 0; i < left.size(); ++i) {
      // Unmatched rows come after all pairs, carry their own pk and have no row on the other side.
      if (!left_matched[i]) NB_TRY(sink(JoinedRow{std::string(left[i].pk), &left[i], nullptr}));
    }
  }
  if (emit_unmatched_right) {
    for (std::size_t j = 0; j < right.size(); ++j) {
      if (!right_matched[j]) NB_TRY(sink(JoinedRow{std::string(right[j].pk), nullptr, &right[j]}));
    }
  }
  return {};
}

Status cross_join(std::span<const RowView> left, std::span<const RowView> right,
                  const JoinSink& sink) {
  for (const RowView& l : left) {
    // The pk joins the two pks with an underscore, e.g. "a" and "b" give "a_b".
    for (const RowView& r : right) NB_TRY(sink(JoinedRow{std::string(l.pk).append("_").append(r.pk), &l, &r}));
  }
  return {};
}

}  // namespace nimbrook::sql
