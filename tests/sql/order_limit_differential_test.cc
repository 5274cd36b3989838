// ORDER BY ... LIMIT k keeps exactly the rows the full sort puts first, in
// its order. First against a model that evaluates every item on a plain
// context, puts all rows in order with the one stable merge sort and cuts
// the list; then through SQL, for every statement shape that sorts before
// its LIMIT (plain, grouped, windowed and joined SELECTs), a LIMIT against
// the same statement without one. The data are seeded random rows with many
// ties: NULLs and missing fields, texts, booleans, numbers, columns that mix
// numbers with texts, NaN, several items ascending and descending, and
// limits of 0, 1, a few, all rows and more than all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/eval/ordering.h"
#include "sql/eval/stable_sort.h"
#include "sql/exec/executor.h"
#include "sql/exec/order_keys.h"
#include "sql/parser/parser.h"
#include "sql_workload.h"
#include "test_dir.h"

namespace nimbrook::sql {
namespace {

class RowMaker {
 public:
  explicit RowMaker(std::uint64_t seed) : rng_(seed) {}

  bool coin(int in) { return rng_() % static_cast<std::uint64_t>(in) == 0; }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  std::string pick(const std::vector<std::string>& from) { return from[below(from.size())]; }

  // What a field holds on this table: numbers, texts and booleans, or both
  // (a column without a weak order). Few values each, so ties abound; 1e308
  // makes `a * 10 - a * 10` NaN, and 0 makes `a * 'inf'` NaN.
  enum class Kind { Numbers, Texts, Mixed };
  Kind kind() { return static_cast<Kind>(below(3)); }
  std::string value(Kind kind) {
    static const std::vector<std::string> numbers = {"0", "1", "2", "2.5", "-1", "1e308", "null"};
    static const std::vector<std::string> texts = {"\"a\"", "\"b\"", "\"B\"", "\"\"", "\"10\"",
                                                   "\"9\"", "true", "false", "null"};
    if (kind == Kind::Numbers || (kind == Kind::Mixed && coin(2))) return pick(numbers);
    return pick(texts);
  }

  std::vector<VisibleRow> rows(std::size_t n) {
    const Kind a = kind();
    const Kind b = kind();
    std::vector<VisibleRow> out;
    for (std::size_t i = 0; i < n; ++i) {
      std::string doc = "{";
      if (!coin(8)) doc += "\"a\":" + value(a) + ",";
      if (!coin(8)) doc += "\"b\":" + value(b) + ",";
      doc += "\"g\":" + std::to_string(below(4)) + "}";
      if (coin(30)) doc = "not json";
      // "k5" before "k50" in a scan, but "k50_k0" before "k5_k0" among the
      // pks of a cross join.
      out.push_back({"k" + std::to_string(i), doc});
    }
    return out;
  }

  // One to three ORDER BY items, each ASC, DESC or neither.
  std::string order_by(const std::vector<std::string>& exprs) {
    std::string out;
    for (std::size_t n = 1 + below(3), i = 0; i < n; ++i) {
      out += (i ? ", " : "") + pick(exprs) + pick({"", " ASC", " DESC"});
    }
    return out;
  }

  // Limits at the edges and in between.
  std::uint64_t limit(std::size_t rows) {
    const std::vector<std::uint64_t> edges = {0, 1, 2, 5, rows ? rows - 1 : 0, rows, rows + 3,
                                              below(rows + 2)};
    return edges[below(edges.size())];
  }

 private:
  std::mt19937_64 rng_;
};

const std::vector<std::string> kRowExprs = {
    "a", "b", "pk", "g", "a * 10 - a * 10", "a * 'inf'", "missing", "no_such_function()",
    "doc.a", "length(b)", "RANDOM() * 0"};

std::vector<OrderItem> parse_order_by(const std::string& items) {
  Result<Statement> parsed = parse_sql("SELECT * FROM t ORDER BY " + items);
  EXPECT_TRUE(parsed.has_value()) << items;
  if (!parsed) return {};
  return *parsed->as<Statement::Select>().order_by;
}

// The model: every row's values on a plain context (an error is NULL), all
// rows in the stable order of the one merge sort, cut to `limit`.
std::vector<VisibleRow> model_first(const std::vector<VisibleRow>& rows,
                                    const std::vector<OrderItem>& items, std::uint64_t limit) {
  std::vector<std::vector<SqlValue>> values;
  for (const VisibleRow& row : rows) {
    EvalContext ctx(row.pk, row.doc);
    values.emplace_back();
    for (const OrderItem& item : items) {
      Result<SqlValue> v = ctx.eval(item.expr);
      values.back().push_back(v ? *v : SqlValue::null());
    }
  }
  const std::vector<std::size_t> order = stable_sort_order(rows.size(), [&](std::size_t i, std::size_t j) {
    for (std::size_t k = 0; k < items.size(); ++k) {
      std::weak_ordering c = compare_sort_values(values[i][k], values[j][k]);
      if (items[k].direction == OrderDirection::Desc) c = 0 <=> c;
      if (c != 0) return c < 0;
    }
    return false;
  });
  std::vector<VisibleRow> out;
  for (std::size_t k = 0; k < order.size() && k < limit; ++k) out.push_back(rows[order[k]]);
  return out;
}

TEST(OrderLimitDifferential, TheRowsKeptAreTheFirstOfTheFullSortInItsOrder) {
  RowMaker maker(1);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::vector<VisibleRow> rows = maker.rows(maker.below(80));
    const std::string order_by = maker.order_by(kRowExprs);
    const std::vector<OrderItem> items = parse_order_by(order_by);
    const std::uint64_t limit = maker.limit(rows.size());
    std::pmr::vector<RowView> views;
    for (const VisibleRow& row : rows) views.push_back(row.view());
    sort_rows(views, items, limit);
    std::vector<VisibleRow> kept;
    for (const RowView& view : views) kept.push_back({std::string(view.pk), std::string(view.doc)});
    ASSERT_EQ(kept, model_first(rows, items, limit))
        << "trial " << trial << ": ORDER BY " << order_by << " LIMIT " << limit;
  }
}

// A LIMIT keeps the first rows of the same statement without one, in every
// shape that sorts before it; rows drawn anew for every trial.
TEST(OrderLimitDifferential, EveryStatementShapeKeepsTheFirstRowsOfItsUnlimitedResult) {
  RowMaker maker(2);
  for (int trial = 0; trial < 60; ++trial) {
    TestDir dir;
    Config config;
    config.shard_count = 2;
    std::unique_ptr<engine::Database> db = open_test_db(dir.path("db"), config);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(execute_sql(*db, "CREATE TABLE t (pk TEXT PRIMARY KEY); "
                                 "CREATE TABLE u (pk TEXT PRIMARY KEY)")
                    .has_value());
    const std::vector<VisibleRow> rows = maker.rows(maker.below(60));
    for (const VisibleRow& row : rows) {
      for (const char* table : {"t", "u"}) {
        if (*table == 'u' && maker.coin(3)) continue;
        ASSERT_TRUE(db->put(key_view(std::string("table/") + table + "/" + row.pk),
                            engine::Bytes(row.doc.begin(), row.doc.end()), 0, UINT64_MAX)
                        .has_value());
      }
    }
    const std::vector<std::string> statements = {
        "SELECT pk, doc FROM t ORDER BY " + maker.order_by(kRowExprs),
        "SELECT a, b FROM t ORDER BY " + maker.order_by(kRowExprs),
        "SELECT g, count(*) AS n, min(a) AS lo FROM t GROUP BY g ORDER BY " +
            maker.order_by({"n", "lo", "g", "missing"}),
        "SELECT a, count(*) AS n FROM t GROUP BY a ORDER BY " + maker.order_by({"n", "a"}),
        "SELECT pk, ROW_NUMBER() OVER (PARTITION BY g ORDER BY a) AS r FROM t ORDER BY " +
            maker.order_by({"a", "b", "g", "pk", "a * 'inf'"}),
        "SELECT t.pk, u.b FROM t JOIN u ON t.pk = u.pk ORDER BY " +
            maker.order_by({"t.a", "u.b", "t.g", "u.a * 10 - u.a * 10", "missing"}),
        // Rows that arrive out of joined-pk order: the unmatched left rows
        // come after the matched ones, and pk "k1_k0" after "k10_k0".
        "SELECT t.pk, u.pk AS other FROM t LEFT JOIN u ON t.a = u.b ORDER BY " +
            maker.order_by({"t.a", "u.b", "t.g", "missing"}),
        "SELECT t.pk, u.pk AS other FROM t CROSS JOIN u ORDER BY " +
            maker.order_by({"t.a", "u.b", "t.g", "missing"}),
    };
    for (const std::string& statement : statements) {
      const std::uint64_t limit = maker.limit(rows.size());
      const std::string limited = describe(execute_sql(*db, statement + " LIMIT " + std::to_string(limit)));
      std::string first = "rows";
      const std::string all = describe(execute_sql(*db, statement));
      ASSERT_TRUE(all.starts_with("rows")) << statement << "\n" << all;
      std::size_t at = 4;  // after "rows"
      for (std::uint64_t k = 0; k < limit && at < all.size(); ++k) {
        const std::size_t end = std::min(all.find('\n', at + 1), all.size());
        first += all.substr(at, end - at);
        at = end;
      }
      ASSERT_EQ(limited, first) << "trial " << trial << ": " << statement << " LIMIT " << limit;
    }
  }
}

}  // namespace
}  // namespace nimbrook::sql
