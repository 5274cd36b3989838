// ANALYZE: the column statistics, and the stored record byte for byte (its
// wall-clock field checked against the clock around the statement).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/database.h"
#include "sql/exec/analyze.h"
#include "sql/exec/executor.h"
#include "sql/exec/session.h"
#include "sql/parser/parser.h"
#include "open_test_db.h"
#include "test_dir.h"

namespace nimbrook::sql {
namespace {

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(CollectColumnStatistics, ValueTextsComeFromThePkOrTheDocumentMember) {
  const std::vector<VisibleRow> rows = {
      {"r1", R"({"Name":"x","n":3,"o":{"b":2,"a":[1,true]},"s":"text","z":null})"},
      {"r2", R"({"n":3.5,"n":-1,"o":"{}","s":"text"})"},  // a repeated key keeps its last value
      {"r3", R"(["Name","n"])"},                           // no object: every member is null
      {"r4", "not json"},
      {"r5", R"({"name":"lower case is another member","n":1e300})"},
  };
  const std::vector<TableColumnMetadata> columns = {
      {"ID", "TEXT"}, {"Name", "TEXT"}, {"n", "REAL"}, {"o", "JSON"}, {"s", "TEXT"}, {"z", "TEXT"}};
  const std::vector<ColumnStatistics> stats = collect_column_statistics(rows, columns, "id");
  using Top = std::vector<std::pair<std::string, std::uint64_t>>;
  const std::vector<ColumnStatistics> expected = {
      // The pk column, matched ignoring ASCII case, reads every row's pk.
      {"ID", 5, 0, "r1", "r5", Top{{"r1", 1}, {"r2", 1}, {"r3", 1}, {"r4", 1}, {"r5", 1}}},
      {"Name", 1, 4, "x", "x", Top{{"x", 1}}},
      // Numbers as the document writes them; "-1" < "1e300" < "3" by bytes.
      {"n", 3, 2, "-1", "3", Top{{"-1", 1}, {"1e300", 1}, {"3", 1}}},
      // Objects compact with sorted keys; a string's text is not quoted.
      {"o", 2, 3, "{\"a\":[1,true],\"b\":2}", "{}", Top{{"{\"a\":[1,true],\"b\":2}", 1}, {"{}", 1}}},
      {"s", 1, 3, "text", "text", Top{{"text", 2}}},
      {"z", 0, 5, std::nullopt, std::nullopt, Top{}},
  };
  EXPECT_EQ(stats, expected);
}

// JSON that the reader refuses only for bounds of its own (a number beyond a
// double's range, a lone surrogate escape, nesting past its depth) has its
// members read like any other document's; ordinary rows beside them keep
// their texts.
TEST(CollectColumnStatistics, DocumentsBeyondTheReadersBoundsAreReadByTheGrammar) {
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::vector<VisibleRow> rows = {
      {"r1", R"({"v":1,"extra":1E400})"},
      {"r2", R"({"v":2,"extra":"\ud800"})"},
      {"r3", R"({"v":3})"},
      {"r4", R"({"v":4,"o":[-1e999,"\uDC00",2.50]})"},
      {"r5", R"({"v":5,"deep":)" + deep + R"(,"v":5.0})"},  // the last of a repeated key
      {"r6", R"({"v":6,"extra":"x","o":{"b":1,"a":"\ufffd"},"\ufffd":"real"})"},
      {"r7", R"({"v":7,"\ud800":"a lone surrogate is no name"})"},
      {"r8", R"({"v":8,)"},  // not JSON
  };
  const std::vector<TableColumnMetadata> columns = {{"pk", "TEXT"},   {"v", "REAL"},
                                                    {"extra", "TEXT"}, {"o", "JSON"},
                                                    {"deep", "JSON"}, {"\xef\xbf\xbd", "TEXT"}};
  const std::vector<ColumnStatistics> stats = collect_column_statistics(rows, columns, "pk");
  using Top = std::vector<std::pair<std::string, std::uint64_t>>;
  const std::string object = "{\"a\":\"\xef\xbf\xbd\",\"b\":1}";
  const std::vector<ColumnStatistics> expected = {
      {"pk", 8, 0, "r1", "r8",
       Top{{"r1", 1}, {"r2", 1}, {"r3", 1}, {"r4", 1}, {"r5", 1}, {"r6", 1}, {"r7", 1}, {"r8", 1}}},
      {"v", 7, 1, "1", "7",
       Top{{"1", 1}, {"2", 1}, {"3", 1}, {"4", 1}, {"5.0", 1}, {"6", 1}, {"7", 1}}},
      // A number beyond a double's range as written; a lone surrogate as
      // U+FFFD in a string's text, as its escape inside a compact text.
      {"extra", 3, 5, "1E400", "\xef\xbf\xbd", Top{{"1E400", 1}, {"x", 1}, {"\xef\xbf\xbd", 1}}},
      {"o", 2, 6, "[-1e999,\"\\udc00\",2.5]", object,
       Top{{"[-1e999,\"\\udc00\",2.5]", 1}, {object, 1}}},
      {"deep", 1, 7, deep, deep, Top{{deep, 1}}},
      {"\xef\xbf\xbd", 1, 7, "real", "real", Top{{"real", 1}}},
  };
  EXPECT_EQ(stats, expected);
}

TEST(CollectColumnStatistics, TopValuesKeepTheTenMostFrequentCountDescending) {
  // v01 appears once, v02 twice, ... v12 twelve times.
  std::vector<VisibleRow> rows;
  for (int v = 1; v <= 12; ++v) {
    for (int i = 0; i < v; ++i) {
      const std::string text = (v < 10 ? "v0" : "v") + std::to_string(v);
      rows.push_back({"p" + std::to_string(rows.size()), "{\"c\":\"" + text + "\"}"});
    }
  }
  const auto stats = collect_column_statistics(rows, {{"c", "TEXT"}}, "pk");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].distinct_count, 12u);
  EXPECT_EQ(stats[0].min_value, "v01");
  EXPECT_EQ(stats[0].max_value, "v12");
  std::vector<std::pair<std::string, std::uint64_t>> top;
  for (int v = 12; v >= 3; --v) top.emplace_back((v < 10 ? "v0" : "v") + std::to_string(v), v);
  EXPECT_EQ(stats[0].top_values, top);
}

class AnalyzeTest : public TwoShardDbTest {
 protected:

  SqlResult run(std::string_view sql) {
    auto result = execute_sql(*db_, sql);
    EXPECT_TRUE(result.has_value()) << sql << ": " << result.error().to_string();
    return result.value_or(SqlResult::Report{"failed"});
  }

  // The stored record with its last_updated_ms replaced by T, after
  // checking that it lies within [from, to].
  std::string stored_stats(std::string_view table, std::uint64_t from, std::uint64_t to) {
    auto value = db_->get(key_view("__meta/stats/" + std::string(table)));
    if (!value || !*value) return "(absent)";
    const std::string record((*value)->begin(), (*value)->end());
    static const std::regex time(R"("last_updated_ms":([0-9]+),)");
    std::smatch m;
    if (!std::regex_search(record, m, time)) return "no time: " + record;
    const std::uint64_t ms = std::stoull(m[1]);
    EXPECT_LE(from, ms);
    EXPECT_LE(ms, to);
    return std::regex_replace(record, time, "\"last_updated_ms\":T,");
  }

};

TEST_F(AnalyzeTest, StoresTheRecordOfATableOfEachKindAndReportsIt) {
  run("CREATE TABLE docs (pk TEXT PRIMARY KEY);"
      "INSERT INTO docs (pk, doc) VALUES ('a', '{\"x\":1}');"
      "INSERT INTO docs (pk, doc) VALUES ('b', '[1,2]');"
      "CREATE TABLE empty (id INT PRIMARY KEY, name TEXT);"
      "CREATE TABLE items (id INT PRIMARY KEY, name TEXT, qty INT);"
      "INSERT INTO items (id, name, qty) VALUES (9, 'pen', 9);"
      "INSERT INTO items (id, name, qty) VALUES (10, 'ink', 10);"
      "INSERT INTO items (id, name, qty) VALUES (11, 'pen', NULL);"
      "CREATE TIMESERIES TABLE m (id TEXT PRIMARY KEY, temp REAL);"
      "INSERT INTO m (id, temp) VALUES ('s1', 20.5)");
  struct Case {
    std::string table;
    std::uint64_t rows;
    std::string message;
    std::string record;
  };
  const Case cases[] = {
      {"docs", 2, "ANALYZE docs: 2 rows, ~12 bytes",
       R"({"row_count":2,"approx_byte_size":12,"avg_row_bytes":6,"last_updated_ms":T,"columns":[]})"},
      {"empty", 0, "ANALYZE empty: 0 rows, ~0 bytes, 2 column stats",
       R"({"row_count":0,"approx_byte_size":0,"avg_row_bytes":0,"last_updated_ms":T,"columns":[)"
       R"({"name":"id","distinct_count":0,"null_count":0,"min_value":null,"max_value":null,"top_values":[]},)"
       R"({"name":"name","distinct_count":0,"null_count":0,"min_value":null,"max_value":null,"top_values":[]}]})"},
      // Typed INSERT stores 9 and 10 as 9.0 and 10.0, and by bytes "10.0"
      // sorts first; the pk column reads the row keys 9, 10 and 11. The
      // documents: {"id":9.0,"name":"pen","qty":9.0} (33 bytes),
      // {"id":10.0,"name":"ink","qty":10.0} and {"id":11.0,"name":"pen","qty":null}.
      {"items", 3, "ANALYZE items: 3 rows, ~103 bytes, 3 column stats",
       R"({"row_count":3,"approx_byte_size":103,"avg_row_bytes":34,"last_updated_ms":T,"columns":[)"
       R"({"name":"id","distinct_count":3,"null_count":0,"min_value":"10","max_value":"9","top_values":[["10",1],["11",1],["9",1]]},)"
       R"({"name":"name","distinct_count":2,"null_count":0,"min_value":"ink","max_value":"pen","top_values":[["pen",2],["ink",1]]},)"
       R"({"name":"qty","distinct_count":2,"null_count":1,"min_value":"10.0","max_value":"9.0","top_values":[["10.0",1],["9.0",1]]}]})"},
      // {"id":"s1","temp":20.5}
      {"m", 1, "ANALYZE m: 1 rows, ~23 bytes, 2 column stats",
       R"({"row_count":1,"approx_byte_size":23,"avg_row_bytes":23,"last_updated_ms":T,"columns":[)"
       R"({"name":"id","distinct_count":1,"null_count":0,"min_value":"s1","max_value":"s1","top_values":[["s1",1]]},)"
       R"({"name":"temp","distinct_count":1,"null_count":0,"min_value":"20.5","max_value":"20.5","top_values":[["20.5",1]]}]})"},
  };
  for (const Case& c : cases) {
    const std::uint64_t from = wall_ms();
    const SqlResult result = run("ANALYZE " + c.table);
    const std::uint64_t to = wall_ms();
    const auto* affected = result.get_if<SqlResult::Affected>();
    ASSERT_NE(affected, nullptr) << c.table;
    EXPECT_EQ(affected->message, c.message);
    EXPECT_EQ(affected->rows_affected, c.rows);
    ASSERT_TRUE(affected->commit_ts.has_value());
    EXPECT_EQ(db_->get(key_view("__meta/stats/" + c.table), *affected->commit_ts - 1)->has_value(),
              false)
        << "the reported timestamp is the record's own";
    EXPECT_EQ(stored_stats(c.table, from, to), c.record);
  }
}

TEST_F(AnalyzeTest, InsideATransactionStagedRowsCountAndTheRecordOutlivesRollback) {
  run("CREATE TABLE docs (pk TEXT PRIMARY KEY);"
      "INSERT INTO docs (pk, doc) VALUES ('a', '1');"
      "INSERT INTO docs (pk, doc) VALUES ('gone', '22')");
  const std::uint64_t from = wall_ms();
  SqlSession session;
  for (const char* sql : {"BEGIN", "INSERT INTO docs (pk, doc) VALUES ('b', '333')",
                          "DELETE FROM docs WHERE pk = 'gone'"}) {
    ASSERT_TRUE(execute_stmt(*db_, session, parse_sql(sql).value())) << sql;
  }
  auto analyzed = execute_stmt(*db_, session, parse_sql("ANALYZE docs").value());
  ASSERT_TRUE(analyzed) << analyzed.error().to_string();
  const auto& affected = analyzed->as<SqlResult::Affected>();
  EXPECT_EQ(affected.message, "ANALYZE docs: 2 rows, ~4 bytes");
  EXPECT_TRUE(affected.commit_ts.has_value()) << "written at once, not staged";
  EXPECT_EQ(session.staged.size(), 2u);
  ASSERT_TRUE(execute_stmt(*db_, session, parse_sql("ROLLBACK").value()));
  EXPECT_EQ(stored_stats("docs", from, wall_ms()),
            R"({"row_count":2,"approx_byte_size":4,"avg_row_bytes":2,"last_updated_ms":T,"columns":[]})");
}

}  // namespace
}  // namespace nimbrook::sql
