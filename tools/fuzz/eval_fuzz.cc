// Fuzzes expression evaluation over hostile documents. The input is an
// optional expression line followed by a document: the text before the first
// newline is parsed as `SELECT <line> AS v FROM t`, the rest is the row's
// document. Every expression of a fixed set over the columns a, b and c (and
// the parsed one) is evaluated on the row, filtered and sorted over rows
// made from the document's members. Evaluation may fail with an error value
// but must never crash, hang or break an invariant: text results are valid
// UTF-8, results write as JSON, and sorting returns every row once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/eval/sql_json.h"
#include "sql/exec/order_keys.h"
#include "sql/parser/parser.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace {

using namespace nimbrook;
using namespace nimbrook::sql;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr const char* kExpressions[] = {
    "a", "doc.a.b", "doc", "pk", "a = b", "a <> b", "a < b", "a >= b", "a + b", "a - b",
    "a * b", "a / b", "a % b", "-a", "a LIKE b", "a ILIKE b", "a BETWEEN b AND c",
    "a NOT IN (b, c, NULL)", "a IS NULL", "CASE a WHEN b THEN c ELSE a END",
    "CASE WHEN a THEN b WHEN c THEN a END", "CAST(a AS INT)", "CAST(a AS TEXT)",
    "CAST(a AS BOOL)", "CAST(a AS REAL)", "CAST(a AS DATE)", "NOT a AND b OR c",
    "UPPER(a)", "LOWER(a)", "INITCAP(a)", "LENGTH(a)", "REVERSE(a)", "SUBSTR(a, b, c)",
    "SUBSTRING(a, b)", "LEFT(a, b)", "RIGHT(a, b)", "TRIM(a)", "LTRIM(a)", "RTRIM(a)",
    "REPLACE(a, b, c)", "LPAD(a, b, c)", "RPAD(a, b, c)", "STRPOS(a, b)",
    "POSITION(a, b)", "SPLIT_PART(a, b, c)", "CONCAT(a, b, c)", "CONCAT_WS(a, b, c)",
    "TO_CHAR(a)", "TYPEOF(a)", "ABS(a)", "SIGN(a)", "CEIL(a)", "FLOOR(a)", "SQRT(a)",
    "EXP(a)", "LN(a)", "LOG(a)", "POW(a, b)", "MOD(a, b)", "ROUND(a, b)", "ROUND(a)",
    "IF(a, b, c)", "COALESCE(a, b, c)", "NULLIF(a, b)", "GREATEST(a, b, c)",
    "LEAST(a, b, c)", "DATE_TRUNC(a, b)", "EXTRACT(a, b)", "DATE_PART(a, b)",
    "TIME_BUCKET(a, b)", "TIME_BUCKET_GAPFILL(a, b)", "HIGHLIGHT(a, b)", "MATCH(a, b)",
    "REPEAT(a, 3)",
};

const std::vector<Expr>& fixed_expressions() {
  static const std::vector<Expr> exprs = [] {
    std::vector<Expr> out;
    for (const char* e : kExpressions) {
      auto parsed = parse_sql(std::string("SELECT ") + e + " AS v FROM t");
      check(parsed.has_value());
      const auto& items = parsed->as<Statement::Select>().items;
      out.push_back(std::get<SelectItem::ExprItem>(items.at(0).node).expr);
    }
    return out;
  }();
  return exprs;
}

void check_value(const SqlValue& v) {
  if (v.is_text()) check(util::is_valid_utf8(v.as_text()));
  const std::string json =
      util::write_json(sql_value_to_json(v), util::JsonLayout::Compact, util::KeyOrder::Sorted);
  // Reading back is checked on small results only: LPAD/RPAD may rightly
  // build texts of millions of characters, too slow to re-parse per input.
  if (json.size() <= (std::size_t{1} << 16)) {
    check(util::parse_json(json, util::DuplicateKeys::Reject).has_value());
  }
  (void)v.to_sort_string();
  (void)v.to_f64();
}

void evaluate_all(const std::vector<Expr>& exprs, std::string_view pk, std::string_view doc) {
  EvalContext ctx(pk, doc);
  for (const Expr& e : exprs) {
    Result<SqlValue> v = ctx.eval(e);
    if (v) check_value(*v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Expr> exprs = fixed_expressions();
  std::string_view doc = input;
  if (const std::size_t nl = input.find('\n'); nl != std::string_view::npos) {
    doc = input.substr(nl + 1);
    auto parsed = parse_sql("SELECT " + std::string(input.substr(0, nl)) + " AS v FROM t");
    if (parsed && parsed->is<Statement::Select>()) {
      for (const SelectItem& item : parsed->as<Statement::Select>().items) {
        if (const auto* e = item.get_if<SelectItem::ExprItem>()) exprs.push_back(e->expr);
      }
    }
  }
  evaluate_all(exprs, "k", doc);

  // Rows from the document's members (or the document itself), filtered and
  // sorted by expressions over them.
  std::vector<VisibleRow> rows;
  auto parsed_doc = util::parse_json(doc, util::DuplicateKeys::KeepAll);
  if (parsed_doc && (parsed_doc->is_object() || parsed_doc->is_array())) {
    std::size_t i = 0;
    for (const auto& member : *parsed_doc) {
      if (i >= 64) break;
      rows.push_back({"r" + std::to_string(i++),
                      util::write_json(member, util::JsonLayout::Compact,
                                       util::KeyOrder::Insertion)});
    }
  }
  rows.push_back({"raw", std::string(doc)});
  const std::size_t n = rows.size();
  Result<std::vector<VisibleRow>> kept = filter_rows(rows, exprs.back());
  if (kept) check(kept->size() <= n);

  std::vector<OrderItem> items;
  items.push_back({exprs[0], OrderDirection::Asc});             // a
  items.push_back({exprs[10], OrderDirection::Desc});           // a * b
  items.push_back({exprs.back(), OrderDirection::Asc});         // the fuzzed one, or REPEAT
  std::pmr::vector<RowView> sorted;
  for (const VisibleRow& r : rows) sorted.push_back(r.view());
  sort_rows(sorted, items);
  check(sorted.size() == n);
  std::vector<std::string> before, after;
  for (const VisibleRow& r : rows) before.push_back(r.pk);
  for (const RowView& r : sorted) after.emplace_back(r.pk);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  check(before == after);
  return 0;
}
