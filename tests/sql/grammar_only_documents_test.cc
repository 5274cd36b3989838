// Documents that the JSON reader refuses only for bounds of its own (nesting
// deeper than it takes, a number beyond a double's range, a lone surrogate
// escape) are JSON all the same. Every statement that reads, rewrites or
// exports stored documents treats them as the JSON they are and keeps every
// member: SELECT and UPDATE give one answer to whether such a document is an
// object, UPDATE rewrites it member by member, COPY TO and CREATE TABLE AS
// carry it whole, CREATE TABLE AS keys it by its own pk entry and CREATE
// FULLTEXT INDEX indexes its member texts. A document that is not JSON keeps
// its own rule.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/database.h"
#include "open_test_db.h"
#include "sql/exec/executor.h"
#include "sql_workload.h"
#include "util/json_scan.h"
#include "util/json_writer.h"

namespace nimbrook::sql {
namespace {

constexpr std::size_t kDeep = 130;  // past the 128 levels the reader takes

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}
std::string nested_objects(std::size_t depth) {
  std::string out = "1";
  for (std::size_t i = 0; i < depth; ++i) out = R"({"a":)" + out + "}";
  return out;
}

struct StoredDoc {
  std::string pk;
  std::string text;       // as stored
  std::string canonical;  // compact, keys in order; "" when not JSON
  std::string keep;       // the member keep as a result shows it
  std::string updated;    // after UPDATE ... SET flag = keep + 1
};

// In pk order, as scans return them.
const std::vector<StoredDoc>& stored_docs() {
  static const std::vector<StoredDoc> docs = {
      {"deep_array", R"({"keep":1, "deep":)" + nested_arrays(kDeep) + "}",
       R"({"deep":)" + nested_arrays(kDeep) + R"(,"keep":1})", "1.0",
       R"({"deep":)" + nested_arrays(kDeep) + R"(,"flag":2.0,"keep":1})"},
      {"deep_object", R"({"keep":2,"deep":)" + nested_objects(kDeep) + "}",
       R"({"deep":)" + nested_objects(kDeep) + R"(,"keep":2})", "2.0",
       R"({"deep":)" + nested_objects(kDeep) + R"(,"flag":3.0,"keep":2})"},
      {"huge", R"({"x":1E400,"keep":3})", R"({"keep":3,"x":1E400})", "3.0",
       R"({"flag":4.0,"keep":3,"x":1E400})"},
      {"huge_negative", R"({"keep":4,"x":[-1e999, 0.50]})", R"({"keep":4,"x":[-1e999,0.5]})", "4.0",
       R"({"flag":5.0,"keep":4,"x":[-1e999, 0.50]})"},
      {"lone_surrogate", R"({"keep":5,"s":"a\uD800"})", R"({"keep":5,"s":"a\ud800"})", "5.0",
       R"({"flag":6.0,"keep":5,"s":"a\uD800"})"},
      {"not_json", R"({"keep":7,)", "", "null", R"({"flag":null})"},
      {"plain", R"({"keep":6, "n":[1, 2.50]})", R"({"keep":6,"n":[1,2.5]})", "6.0",
       R"({"flag":7.0,"keep":6,"n":[1, 2.50]})"},
  };
  return docs;
}

class GrammarOnlyDocuments : public ShardedDbTest<4> {
 protected:
  void SetUp() override {
    ShardedDbTest<4>::SetUp();
    ASSERT_NE(db_, nullptr);
    create_table("t");
  }

  // A table holding every stored document.
  void create_table(const std::string& table) {
    ASSERT_TRUE(sql("CREATE TABLE " + table + " (pk TEXT PRIMARY KEY)").starts_with("affected "));
    for (const StoredDoc& doc : stored_docs()) put(table, doc.pk, doc.text);
  }
  void put(const std::string& table, const std::string& pk, const std::string& text) {
    const std::string key = "table/" + table + "/" + pk;
    ASSERT_TRUE(db_->put(key_view(key), engine::Bytes(text.begin(), text.end()), 0, UINT64_MAX)
                    .has_value());
  }
  std::string sql(const std::string& text) { return describe(execute_sql(*db_, text)); }
  std::string stored(const std::string& table, const std::string& pk) {
    const std::string key = "table/" + table + "/" + pk;
    auto value = db_->get(key_view(key), std::nullopt, std::nullopt);
    EXPECT_TRUE(value.has_value());
    if (!value || !*value) return "(absent)";
    return std::string((*value)->begin(), (*value)->end());
  }
  std::string read_file(const std::string& name) {
    std::ifstream in(dir_.path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// A document as a result row shows it: its canonical text, or the JSON
// string of a text that is not JSON.
std::string shown(const StoredDoc& doc) {
  if (!doc.canonical.empty()) return doc.canonical;
  std::string out;
  util::append_json_string(out, doc.text);
  return out;
}

TEST_F(GrammarOnlyDocuments, SelectReadsTheirFieldsAndShowsThemWhole) {
  std::string keeps = "rows";
  std::string stars = "rows";
  for (const StoredDoc& doc : stored_docs()) {
    keeps += "\n{\"keep\":" + doc.keep + ",\"pk\":\"" + doc.pk + "\"}";
    stars += "\n{\"doc\":" + shown(doc) + ",\"pk\":\"" + doc.pk + "\"}";
  }
  EXPECT_EQ(sql("SELECT pk, keep FROM t"), keeps);
  EXPECT_EQ(sql("SELECT * FROM t"), stars);
  EXPECT_EQ(sql("SELECT pk, doc FROM t"), stars);
  EXPECT_EQ(sql("SELECT pk FROM t WHERE keep >= 3 AND keep < 6 ORDER BY keep DESC"),
            "rows\n{\"pk\":\"lone_surrogate\"}\n{\"pk\":\"huge_negative\"}\n{\"pk\":\"huge\"}");
  // A number beyond a double's range is the infinity of its sign (shown as
  // null, as every number that is not finite); a lone surrogate is U+FFFD.
  EXPECT_EQ(sql("SELECT x, x > 100000 AS big, s FROM t WHERE pk = 'huge' OR pk = 'lone_surrogate'"),
            "rows\n{\"big\":true,\"s\":null,\"x\":null}\n"
            "{\"big\":false,\"s\":\"a\xef\xbf\xbd\",\"x\":null}");
  EXPECT_EQ(sql("SELECT x FROM t WHERE pk = 'huge_negative'"), "rows\n{\"x\":\"[-1e999,0.5]\"}");
  EXPECT_EQ(sql("SELECT doc.deep.a.a AS aa FROM t WHERE pk = 'deep_object'"),
            "rows\n{\"aa\":\"" + [] {
              std::string escaped;
              for (char c : nested_objects(kDeep - 2)) {
                if (c == '"') escaped += '\\';
                escaped += c;
              }
              return escaped;
            }() + "\"}");
}

// Every form of UPDATE: a scan, a pk-pinned statement, inside a
// transaction, and a table large enough to be rewritten in parts.
TEST_F(GrammarOnlyDocuments, UpdateRewritesThemMemberByMemberInEveryForm) {
  struct Form {
    std::string name;
    std::size_t filler_rows;  // plain rows added, so that the rewrite works in parts
    std::vector<std::string> statements;  // $T: the table
  };
  std::vector<std::string> pinned;
  for (const StoredDoc& doc : stored_docs()) {
    pinned.push_back("UPDATE $T SET flag = keep + 1 WHERE pk = '" + doc.pk + "'");
  }
  const std::vector<Form> forms = {
      {"scan", 0, {"UPDATE $T SET flag = keep + 1"}},
      {"pinned", 0, pinned},
      {"transaction", 0, {"BEGIN; UPDATE $T SET flag = keep + 1; COMMIT"}},
      {"parts", 6000, {"UPDATE $T SET flag = keep + 1"}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string table = "u_" + form.name;
    create_table(table);
    for (std::size_t i = 0; i < form.filler_rows; ++i) {
      put(table, "z" + std::to_string(i), R"({"keep":0})");
    }
    for (std::string statement : form.statements) {
      statement.replace(statement.find("$T"), 2, table);
      EXPECT_TRUE(sql(statement).starts_with("affected ")) << statement;
    }
    for (const StoredDoc& doc : stored_docs()) {
      EXPECT_EQ(stored(table, doc.pk), doc.updated) << doc.pk;
    }
    if (form.filler_rows > 0) {
      EXPECT_EQ(stored(table, "z17"), R"({"flag":1.0,"keep":0})");
    }
  }
}

TEST_F(GrammarOnlyDocuments, UpdateOfJsonThatIsNoObjectWritesItBackWhole) {
  put("t", "array", R"([1E400, "\udc00", )" + nested_arrays(kDeep) + "]");
  const std::string updated = sql("UPDATE t SET flag = 1 WHERE pk = 'array'");
  EXPECT_TRUE(updated.starts_with("affected 1 ") && updated.ends_with(" updated 1 row(s)")) << updated;
  EXPECT_EQ(stored("t", "array"), R"([1E400,"\udc00",)" + nested_arrays(kDeep) + "]");
}

// A field as CSV writes one that holds quotes.
std::string csv_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// COPY TO in every format and both layouts writes each document whole: as
// stored in legacy CSV, as the JSON it is everywhere else (a document that
// is not JSON as its text, or {} where the typed layout wants an object).
TEST_F(GrammarOnlyDocuments, CopyToWritesThemWholeInEveryFormat) {
  ASSERT_TRUE(sql("CREATE TABLE ty (pk TEXT PRIMARY KEY, keep INTEGER, x TEXT, s TEXT, deep TEXT)")
                  .starts_with("affected "));
  for (const StoredDoc& doc : stored_docs()) put("ty", doc.pk, doc.text);
  struct Layout {
    std::string table;
    std::string csv;
    std::vector<std::string> rows;  // each row's object, as NDJSON holds it
  };
  Layout legacy{"t", "pk,doc\n", {}};
  Layout typed{"ty",
               "pk,keep,x,s,deep\n"
               ",1,,," + nested_arrays(kDeep) + "\n"
               ",2,,," + csv_quoted(nested_objects(kDeep)) + "\n"
               ",3,1E400,,\n"
               ",4,\"[-1e999,0.5]\",,\n"
               ",5,,a\xef\xbf\xbd,\n"
               ",,,,\n"
               ",6,,,\n",
               {}};
  for (const StoredDoc& doc : stored_docs()) {
    legacy.csv += doc.pk + "," + csv_quoted(doc.text) + "\n";
    legacy.rows.push_back("{\"doc\":" + shown(doc) + ",\"pk\":\"" + doc.pk + "\"}");
    typed.rows.push_back(doc.canonical.empty() ? "{}" : doc.canonical);
  }
  for (const Layout& layout : {legacy, typed}) {
    SCOPED_TRACE(layout.table);
    for (const std::string format : {"csv", "json", "ndjson"}) {
      const std::string path = dir_.path(layout.table + "." + format);
      EXPECT_EQ(sql("COPY " + layout.table + " TO '" + path + "' FORMAT " + format),
                "affected 7 - exported 7 rows to " + path);
    }
    std::string ndjson;
    std::string array;
    for (const std::string& row : layout.rows) {
      ndjson += row + "\n";
      array += (array.empty() ? "[" : ",") + row;
    }
    EXPECT_EQ(read_file(layout.table + ".csv"), layout.csv);
    EXPECT_EQ(read_file(layout.table + ".ndjson"), ndjson);
    // The pretty array reads back as the same rows.
    std::string json;
    EXPECT_TRUE(util::append_canonical_json(read_file(layout.table + ".json"), json,
                                            util::JsonBounds::Grammar));
    EXPECT_EQ(json, array + "]");
  }
}

TEST_F(GrammarOnlyDocuments, CreateTableAsKeepsTheirPksAndDocuments) {
  EXPECT_EQ(sql("CREATE TABLE c AS SELECT * FROM t"), "affected 7 - created table c with 7 row(s)");
  std::string pks = "rows";
  for (const StoredDoc& doc : stored_docs()) {
    pks += "\n{\"pk\":\"" + doc.pk + "\"}";
    EXPECT_EQ(stored("c", doc.pk), "{\"doc\":" + shown(doc) + ",\"pk\":\"" + doc.pk + "\"}");
  }
  EXPECT_EQ(sql("SELECT pk FROM c"), pks);
  EXPECT_EQ(sql("SELECT doc.doc.keep AS k FROM c WHERE pk = 'huge'"), "rows\n{\"k\":3.0}");

  // Columns come from the first row, however deep or odd its members.
  EXPECT_EQ(sql("CREATE TABLE d AS SELECT deep, pk FROM t WHERE pk = 'deep_array'"),
            "affected 1 - created table d with 1 row(s)");
  EXPECT_EQ(sql("DESCRIBE d"),
            "rows\n{\"column\":\"deep\",\"primary_key\":false,\"type\":\"TEXT\"}\n"
            "{\"column\":\"pk\",\"primary_key\":true,\"type\":\"TEXT\"}");
}

// The pk-column entry of each result row keys it: entries that differ give
// different pks, where the reader's bounds would give them one (every number
// beyond a double's range is an infinity; every lone surrogate U+FFFD).
// Ordinary entries keep their pks.
TEST_F(GrammarOnlyDocuments, CreateTableAsGivesDistinctEntriesDistinctPks) {
  struct Row {
    std::string stored_pk;
    std::string doc;
    std::string created_pk;
  };
  const std::vector<Row> rows = {
      {"a", R"({"id":1E400,"n":1})", "1E400"},
      {"b", R"({"id":2E400,"n":2})", "2E400"},
      {"c", R"({"id":-1e999,"n":3})", "-1e999"},
      {"d", R"({"id":"\ud800","n":4})", "\\ud800"},
      {"e", R"({"id":"\uDC00","n":5})", "\\udc00"},
      {"f", R"({"id":"x\ud83d\ude00\ud800y","n":6})", "x\xf0\x9f\x98\x80\\ud800y"},
      {"g", R"({"id":"\ufffd","n":7})", "\xef\xbf\xbd"},
      {"h", R"({"id":7,"n":8})", "7"},
      {"i", R"({"id":2.50,"n":9})", "2.5"},
      {"j", R"({"id":1e2,"n":10})", "100"},
      {"k", R"({"id":-3,"n":11})", "-3"},
      {"l", R"({"id":"plain","n":12})", "plain"},
      {"m", R"({"id":[1E400],"n":13})", "row_12"},
  };
  ASSERT_TRUE(sql("CREATE TABLE k (pk TEXT PRIMARY KEY)").starts_with("affected "));
  for (const Row& row : rows) put("k", row.stored_pk, row.doc);
  EXPECT_EQ(sql("CREATE TABLE c AS SELECT doc FROM k"),
            "affected 13 - created table c with 13 row(s)");
  for (const Row& row : rows) EXPECT_EQ(stored("c", row.created_pk), row.doc) << row.created_pk;
  EXPECT_EQ(sql("SELECT count(*) AS n FROM c"), "rows\n{\"n\":13.0}");
  // Such pks are read, and deleted, like any other (the SQL literal
  // '\\ud800' is the six characters \ud800).
  EXPECT_EQ(sql("SELECT n FROM c WHERE pk = '\\\\ud800' OR pk = '2E400'"),
            "rows\n{\"n\":2.0}\n{\"n\":4.0}");
  EXPECT_TRUE(sql("DELETE FROM c WHERE pk = '\\\\udc00'").ends_with(" deleted 1 row(s)"));
  EXPECT_EQ(sql("SELECT n FROM c WHERE n >= 4 AND n <= 6"), "rows\n{\"n\":4.0}\n{\"n\":6.0}");
}

// CREATE FULLTEXT INDEX indexes the rows already present by their member
// texts, as it does every JSON document: an index over one member takes
// that member's words alone, and one over the whole document every scalar
// text (a number beyond a double's range as written), never keys.
TEST_F(GrammarOnlyDocuments, FulltextIndexOverPresentRowsIndexesTheirMemberTexts) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"wide", R"({"title":"alpha", "body":"delta", "num":1E400})"},
      {"cmp", R"({"id":"cmp","title":"gamma","num":1E400})"},
      {"lone", R"({"title":"epsilon \ud800 zeta","body":["theta",-1e999]})"},
      {"deep", R"({"title":"kappa","deep":)" + std::string(kDeep, '[') + R"("lambda")" +
                   std::string(kDeep, ']') + "}"},
      {"plain", R"({"title":"omega","body":"delta"})"},
      {"not_json", R"({"title":"sigma delta",)"},
  };
  for (const std::string index : {"title", "doc"}) {
    const std::string table = "f_" + index;
    ASSERT_TRUE(sql("CREATE TABLE " + table + " (pk TEXT PRIMARY KEY, title TEXT)")
                    .starts_with("affected "));
    for (const auto& [pk, doc] : rows) put(table, pk, doc);
    EXPECT_TRUE(sql("CREATE FULLTEXT INDEX i ON " + table + " (" + index + ")")
                    .ends_with(" indexed 6 rows"));
  }
  struct Case {
    std::string query;
    std::string by_title;  // the pks found, in order of first indexing
    std::string by_doc;
  };
  const std::vector<Case> cases = {
      {"alpha", "wide", "wide"},
      {"delta", "not_json", "not_json plain wide"},
      {"num", "", ""},
      {"1e400", "", "cmp wide"},
      {"1e999", "", "lone"},
      {"gamma", "cmp", "cmp"},
      {"epsilon zeta", "lone", "lone"},
      {"theta", "", "lone"},
      {"kappa", "deep", "deep"},
      {"lambda", "", "deep"},
      {"omega", "plain", "plain"},
      {"titlesigma", "not_json", "not_json"},  // raw text: split at white space only
  };
  // The result rows of the pks in `pks` (separated by spaces).
  const auto pk_rows = [](const std::string& pks) {
    std::string out = "rows";
    std::istringstream words(pks);
    for (std::string pk; words >> pk;) out += "\n{\"pk\":\"" + pk + "\"}";
    return out;
  };
  const auto match = [this](const std::string& table, const std::string& query) {
    return sql("SELECT pk FROM " + table + " WHERE MATCH(title, '" + query + "')");
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match("f_title", c.query), pk_rows(c.by_title)) << c.query;
    EXPECT_EQ(match("f_doc", c.query), pk_rows(c.by_doc)) << c.query;
  }
}

TEST_F(GrammarOnlyDocuments, JoinsAndGroupsReadThemAsObjectsToo) {
  ASSERT_TRUE(sql("CREATE TABLE u (pk TEXT PRIMARY KEY)").starts_with("affected "));
  std::string keeps = "rows";
  for (const StoredDoc& doc : stored_docs()) {
    put("u", doc.pk, R"({"n":1})");
    keeps += "\n{\"k\":" + doc.keep + ",\"p\":\"" + doc.pk + "\"}";
  }
  EXPECT_EQ(sql("SELECT t.pk AS p, t.keep AS k FROM t JOIN u ON t.pk = u.pk"), keeps);
  EXPECT_EQ(sql("SELECT *, count(*) AS c FROM t WHERE keep = 3 OR keep = 5 GROUP BY pk"),
            "rows\n{\"c\":1.0,\"keep\":3,\"x\":null}\n{\"c\":1.0,\"keep\":5,\"s\":\"a\xef\xbf\xbd\"}");
  // A document too deep for a grouped row to hold is refused, not emptied.
  put("t", "far", R"({"keep":9,"d":)" + nested_arrays(100000) + "}");
  EXPECT_EQ(sql("SELECT *, count(*) AS c FROM t WHERE keep = 9 GROUP BY pk"),
            "error sql execution error: document of row far nests too deeply to copy into a "
            "grouped row");
  EXPECT_EQ(sql("SELECT keep, count(*) AS c FROM t WHERE keep = 9 GROUP BY pk"),
            "rows\n{\"c\":1.0,\"keep\":9.0}");
}

}  // namespace
}  // namespace nimbrook::sql
