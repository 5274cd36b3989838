// The last stage of a plain SELECT: turning the final row list into result
// rows. Four select lists have a fixed result shape (`LegacyProjection`):
// `doc` alone returns the stored bytes untouched, `pk, doc` returns
// {"doc":...,"pk":"..."} objects, and the two count(*) lists are answered
// by the count shortcut or by grouping before projection. Every other list
// yields one compact JSON object per row, keys in ascending byte order.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "sql/eval/eval_context.h"
#include "sql/exec/sql_result.h"
#include "sql/parser/ast.h"
#include "sql/parser/expr_classify.h"
#include "util/json_reader.h"
#include "util/worker_pool.h"

namespace nimbrook::sql {

enum class LegacyProjection {
  Doc,          // doc
  PkDoc,        // pk, doc
  CountStar,    // count(*)
  PkCountStar,  // pk, count(*)
};

// The fixed shape of `items`, or none. Names compare ignoring ASCII case;
// an alias or a `*` item anywhere disqualifies the list.
std::optional<LegacyProjection> detect_legacy_projection(const std::vector<SelectItem>& items);

// True exactly when the list is `CountStar`.
bool is_plain_count_star(const std::vector<SelectItem>& items);

// The JSON form of a result value. A text that is not valid UTF-8 (the doc
// column of a non-JSON document, for one) is written with U+FFFD in place of
// the invalid bytes, so that every row stays valid JSON.
util::Json value_to_json(const SqlValue& value);

// Writers of result rows without a DOM; each appends exactly the text the
// JSON writer gives (compact, object keys in ascending byte order) for the
// DOM value named.
// The document as a JSON value: its canonical text (a repeated key keeps its
// last value; a document the reader refuses only for bounds of its own is
// read by the grammar and keeps what it says, util/json_scan.h), or, when it
// is not JSON, a JSON string of the bytes with invalid UTF-8 replaced by
// U+FFFD:
void append_row_json(std::string& out, std::string_view doc);
// a JSON string of `text`, invalid UTF-8 replaced by U+FFFD:
void append_text_json(std::string& out, std::string_view text);
// value_to_json(value):
void append_value_json(std::string& out, const SqlValue& value);

// The layout of result objects whose members come from the same sources in
// every row, decided once: members are given in the order a DOM object
// would be set, each as (key, slot), and the layout keeps what the DOM
// keeps (keys in ascending byte order, of a repeated key the last member).
// Each row is then written straight into its compact text: `write` calls
// `append_slot(out, slot)` to append the JSON text of a kept member's
// value. Not thread-safe (it remembers the size of the last row).
class RowLayout {
 public:
  explicit RowLayout(std::vector<std::pair<std::string, std::size_t>> members);
  // The layout of the rows of a select list: slot i holds the value of
  // item i under its alias or display name; each `*` item adds the members
  // `star_members` with the slots items.size(), items.size() + 1, ...
  static RowLayout for_items(const std::vector<SelectItem>& items,
                             std::initializer_list<std::string_view> star_members);

  template <class AppendSlot>
  std::string write(AppendSlot&& append_slot) const {
    std::string out;
    out.reserve(last_size_);
    out.push_back('{');
    for (const Entry& entry : entries_) {
      out += entry.prefix;
      append_slot(out, entry.slot);
    }
    out.push_back('}');
    last_size_ = out.size();
    return out;
  }

 private:
  struct Entry {
    std::string prefix;  // a separating comma but for the first, the key's JSON text, ':'
    std::size_t slot;
  };
  std::vector<Entry> entries_;
  mutable std::size_t last_size_ = 0;
};

// The `Rows` result of `items` over `rows`, in order. The first evaluation
// error of an item ends the projection and is returned.
// REQUIRES: the list is neither `CountStar` nor `PkCountStar`.
// Document rows (`pk, doc`, or `*` alone) come in `form`.
[[nodiscard]] Result<SqlResult> project_rows(std::span<const RowView> rows,
                                             const std::vector<SelectItem>& items,
                                             RowForm form = RowForm::Text,
                                             util::WorkerPool* workers = nullptr);

// Writes the result rows of a select list: out[k] is row `source(k)` of
// `rows` written through `layout`, whose slots are item i's value for
// i < items.size(), the row's pk at items.size() and its document at
// items.size() + 1. The items for which `evaluated(i)` holds are evaluated
// on the row; any other item's slot is appended by
// `append_other(text, row index, slot)`. The first evaluation error in the
// order of k ends the writing and is returned. With `workers`, many rows
// and evaluated items that read the row alone, parts of the rows are
// written side by side, with the same rows and the same error.
template <class Source, class Evaluated, class AppendOther>
[[nodiscard]] Status write_item_rows(std::span<const RowView> rows, std::size_t count,
                                     Source&& source, const std::vector<SelectItem>& items,
                                     Evaluated&& evaluated, const RowLayout& layout,
                                     AppendOther&& append_other, util::WorkerPool* workers,
                                     std::vector<std::string>& out) {
  const auto evaluated_expr = [&](std::size_t i) -> const Expr* {
    const auto* e = items[i].template get_if<SelectItem::ExprItem>();
    return e != nullptr && evaluated(i) ? &e->expr : nullptr;
  };
  FieldPlan plan;
  bool alone = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const Expr* expr = evaluated_expr(i)) {
      plan.add(*expr);
      alone = alone && expr_reads_row_alone(*expr);
    }
  }
  if (!alone || count < 2 * kRowsPerPart) workers = nullptr;
  const std::size_t parts = util::part_count(workers, count, kRowsPerPart);
  std::vector<RowLayout> layouts(parts, layout);  // a layout is written by one thread
  std::vector<std::vector<SqlValue>> values(parts, std::vector<SqlValue>(items.size()));
  out.resize(count);
  return util::visit_in_parts(
      workers, count, kRowsPerPart, [&](std::size_t k, std::size_t part) -> Status {
        const std::size_t r = source(k);
        const RowView& row = rows[r];
        std::vector<SqlValue>& row_values = values[part];
        EvalContext ctx(row.pk, row.doc, plan.empty() ? nullptr : &plan);
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (const Expr* expr = evaluated_expr(i)) row_values[i] = NB_TRY(ctx.eval(*expr));
        }
        out[k] = layouts[part].write([&](std::string& text, std::size_t slot) {
          if (slot == items.size()) {
            append_text_json(text, row.pk);
          } else if (slot == items.size() + 1) {
            append_row_json(text, row.doc);
          } else if (evaluated_expr(slot) != nullptr) {
            append_value_json(text, row_values[slot]);
          } else {
            append_other(text, r, slot);
          }
        });
        return {};
      });
}

}  // namespace nimbrook::sql
