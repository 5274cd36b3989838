#include "sql/exec/set_op.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>


namespace nimbrook::sql {

namespace {

NimbrookError not_rows() {
  return NimbrookError::sql_execution("set operation requires SELECT statements");
}

// The first occurrence of each distinct row of `rows` for which `keep`
// holds, in order. The views in the sets point into `rows`, which is not
// touched until the positions are known.
template <class Keep>
std::vector<std::string> distinct_rows(std::vector<std::string> rows, Keep&& keep) {
  std::unordered_set<std::string_view> emitted;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (keep(rows[i]) && emitted.insert(rows[i]).second) kept.push_back(i);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(std::move(rows[i]));
  return out;
}

}  // namespace

SqlResult::Rows combine_rows(SetOpType op, SqlResult::Rows left, SqlResult::Rows right) {
  SqlResult::Rows out;
  // Texts stay plain when both sides are (two SHOW TABLES). Beside JSON
  // rows, a plain side's rows become the JSON strings they stand for, so
  // that a table named null or true still reads as its name.
  out.raw_text = left.raw_text && right.raw_text;
  for (SqlResult::Rows* side : {&left, &right}) {
    if (!side->raw_text || out.raw_text) continue;
    for (std::string& row : side->rows) row = json_string_row(row);
  }
  if (op == SetOpType::UnionAll || op == SetOpType::Union) {
    std::vector<std::string> all = std::move(left.rows);
    all.reserve(all.size() + right.rows.size());
    for (std::string& row : right.rows) all.push_back(std::move(row));
    if (op == SetOpType::UnionAll) {
      out.rows = std::move(all);
    } else {
      out.rows = distinct_rows(std::move(all), [](std::string_view) { return true; });
    }
    return out;
  }
  const std::unordered_set<std::string_view> in_right(right.rows.begin(), right.rows.end());
  const bool wanted = op == SetOpType::Intersect;
  out.rows = distinct_rows(std::move(left.rows),
                           [&](std::string_view row) { return in_right.contains(row) == wanted; });
  return out;
}

Result<SqlResult> execute_set_op(SetOpType op, Statement left, Statement right,
                                 const RunStatement& run) {
  SqlResult left_result = NB_TRY(run(std::move(left)));
  SqlResult right_result = NB_TRY(run(std::move(right)));
  auto* left_rows = std::get_if<SqlResult::Rows>(&left_result.node);
  auto* right_rows = std::get_if<SqlResult::Rows>(&right_result.node);
  if (left_rows == nullptr || right_rows == nullptr) return fail(not_rows());
  return combine_rows(op, std::move(*left_rows), std::move(*right_rows));
}

}  // namespace nimbrook::sql
