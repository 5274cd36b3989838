// The result of one SQL statement, in one of three shapes: an affected-rows
// report, a list of rows, or a report text. `execute_sql` returns the result
// of the last statement of its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/sum_node.h"

namespace nimbrook::sql {

struct SqlResultForms {
  // A statement that wrote or reported a count. `commit_ts` is absent when
  // the statement itself committed nothing (inside a transaction, or a
  // statement that reports no timestamp).
  struct Affected {
    std::optional<std::uint64_t> commit_ts;
    std::string message;
    std::uint64_t rows_affected = 0;
    friend bool operator==(const Affected&, const Affected&) = default;
  };
  // Result rows, each a byte string: as a rule one compact JSON text; SHOW
  // TABLES gives bare table names and sets `raw_text`, so that a table named
  // null, true or 123 is never read back as a JSON value.
  struct Rows {
    std::vector<std::string> rows;
    bool raw_text = false;  // the rows are plain texts, not JSON
    // Set only in a result asked for with RowForm::DocumentParts: row i then
    // stands for {"doc": <rows[i] read as a row document>, "pk": <pks[i]>},
    // its document kept as stored and its pk apart.
    std::optional<std::vector<std::string>> pks;
    friend bool operator==(const Rows&, const Rows&) = default;
  };
  // A human-readable report (EXPLAIN and its relatives).
  struct Report {
    std::string text;
    friend bool operator==(const Report&, const Report&) = default;
  };

  using Node = std::variant<Affected, Rows, Report>;
};

// How the caller of a statement takes rows of the form {"doc": <document>,
// "pk": <pk>} (`pk, doc` and `*` over a table): as their JSON texts, or, for
// a caller that builds its own objects from the stored document text, as
// the parts of each row (SqlResult::Rows::pks). Nested statements always
// give texts.
enum class RowForm { Text, DocumentParts };

// One of SqlResult::Affected, Rows or Report (see util/sum_node.h).
struct SqlResult : util::SumNode<SqlResultForms> {
  using SumNode::SumNode;
};

// The JSON string row that a plain-text row stands for (invalid UTF-8
// replaced by U+FFFD), for results that mix plain rows with JSON ones.
std::string json_string_row(std::string_view raw);

}  // namespace nimbrook::sql
