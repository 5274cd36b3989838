// Legacy select lists, document decoding and the projection of rows.
#include "sql/exec/select_projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/eval/sql_json.h"
#include "sql/parser/parser.h"
#include "util/json_writer.h"

namespace nimbrook::sql {
namespace {

// Wraps the list as "SELECT <list> FROM t" and returns just the parsed items, so each case needs
// to state only its select list.
std::vector<SelectItem> items_of(const std::string& list) {
  auto stmt = parse_sql("SELECT " + list + " FROM t");
  EXPECT_TRUE(stmt.has_value()) << list;
  return stmt->as<Statement::Select>().items;
}

// Only four exact shapes are legacy, in any letter case: doc; pk then doc; count(*); pk then
// count(*). Any alias, other order, star, extra or repeated item, field path, quoted literal or
// other count argument gives none.
TEST(SelectProjection, LegacyListsAreRecognisedExactly) {
  using L = LegacyProjection;
  const struct {
    const char* list;
    std::optional<LegacyProjection> expected;
  } cases[] = {
      {"doc", L::Doc},
      {"DoC", L::Doc},
      {"pk, doc", L::PkDoc},
      {"PK, DOC", L::PkDoc},
      {"count(*)", L::CountStar},
      {"COUNT(*)", L::CountStar},
      {"pk, count(*)", L::PkCountStar},
      {"doc, pk", std::nullopt},
      {"doc AS d", std::nullopt},
      {"pk, doc AS d", std::nullopt},
      {"pk AS p, doc", std::nullopt},
      {"count(*) AS n", std::nullopt},
      {"*", std::nullopt},
      {"pk, doc, *", std::nullopt},
      {"doc, doc", std::nullopt},
      {"count(a)", std::nullopt},
      {"count(*, a)", std::nullopt},
      {"doc.x", std::nullopt},
      {"'doc'", std::nullopt},
      {"pk", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto items = items_of(c.list);
    EXPECT_EQ(detect_legacy_projection(items), c.expected) << c.list;
    // is_plain_count_star holds exactly where the legacy shape is CountStar, so "pk, count(*)"
    // gives false.
    EXPECT_EQ(is_plain_count_star(items), c.expected == L::CountStar) << c.list;
  }
}

TEST(SelectProjection, DocumentsDecodeAsJsonOrAsReplacedText) {
  // deep nests one level past kMaxRowJsonDepth, at_limit exactly to it, and far 100000 levels; the
  // cases below show all three still come back as JSON.
  const std::string deep(kMaxRowJsonDepth + 1, '[');
  const std::string at_limit(kMaxRowJsonDepth, '[');
  const std::string far = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    std::string doc;
    std::string expected;  // compact JSON, sorted keys
  } cases[] = {
      {R"({"b":1,"a":[true,null,2.5]})", R"({"a":[true,null,2.5],"b":1})"},
      {R"( 18446744073709551615 )", "18446744073709551615"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"bad \xff\xfe", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD\""},
      // JSON however deep it nests, with numbers beyond a double's range and
      // lone surrogates kept as they stand: never taken for text.
      {at_limit + std::string(kMaxRowJsonDepth, ']'), at_limit + std::string(kMaxRowJsonDepth, ']')},
      {deep + std::string(kMaxRowJsonDepth + 1, ']'), deep + std::string(kMaxRowJsonDepth + 1, ']')},
      {far, far},
      {R"({"x":1E400,"keep":2})", R"({"keep":2,"x":1E400})"},
      {R"({"s":"\uD800"})", R"({"s":"\ud800"})"},
      {"[1E400", "\"[1E400\""},
  };
  // Each document is appended to an empty string, so out holds only its encoding: a repeated key
  // keeps its last value, and non-JSON input such as "plain", "" or the unclosed "[1E400" becomes
  // a JSON string with each invalid UTF-8 byte replaced by U+FFFD.
  for (const auto& c : cases) {
    std::string out;
    append_row_json(out, c.doc);
    EXPECT_EQ(out, c.expected) << c.doc.substr(0, 80);
  }
}

// Takes a RowView of each row, projects the views through the parsed list and writes one line per
// row, or "error <text>" when projection fails.
std::string project(const std::vector<VisibleRow>& rows, const std::string& list) {
  std::vector<RowView> views;
  for (const VisibleRow& row : rows) views.push_back(row.view());
  auto result = project_rows(views, items_of(list));
  if (!result) return "error " + result.error().to_string();
  std::string out;
  for (const std::string& row : result->as<SqlResult::Rows>().rows) out += row + "\n";
  return out;
}

TEST(SelectProjection, ItemsBuildOneSortedObjectPerRow) {
  // The second document is the bare number 7, so every field read from it is null and "doc" shows
  // it as 7.
  const std::vector<VisibleRow> rows = {{"k1", R"({"b":2,"a":1,"s":"x"})"}, {"k2", "7"}};
  const struct {
    const char* list;
    const char* expected;
  } cases[] = {
      {"doc", "{\"b\":2,\"a\":1,\"s\":\"x\"}\n7\n"},
      {"pk, doc", "{\"doc\":{\"a\":1,\"b\":2,\"s\":\"x\"},\"pk\":\"k1\"}\n{\"doc\":7,\"pk\":\"k2\"}\n"},
      {"*", "{\"doc\":{\"a\":1,\"b\":2,\"s\":\"x\"},\"pk\":\"k1\"}\n{\"doc\":7,\"pk\":\"k2\"}\n"},
      {"b, a", "{\"a\":1.0,\"b\":2.0}\n{\"a\":null,\"b\":null}\n"},
      {"a / 0, a = 1 AS one, s", "{\"?\":null,\"one\":true,\"s\":\"x\"}\n{\"?\":null,\"one\":false,\"s\":null}\n"},
      {"a AS pk, *", "{\"doc\":{\"a\":1,\"b\":2,\"s\":\"x\"},\"pk\":\"k1\"}\n{\"doc\":7,\"pk\":\"k2\"}\n"},
      {"*, a AS pk", "{\"doc\":{\"a\":1,\"b\":2,\"s\":\"x\"},\"pk\":1.0}\n{\"doc\":7,\"pk\":null}\n"},
      {"length(s), upper(s) AS U", "{\"U\":\"X\",\"length(s)\":1.0}\n{\"U\":null,\"length(s)\":null}\n"},
      {"nosuch(a)", "error sql execution error: unknown function: nosuch"},
  };
  // A lone doc prints the stored text with its key order unchanged; other lists build objects with
  // sorted keys and decoded documents. Field numbers come out as doubles (1.0), an unnamed
  // expression is keyed "?", and of two items with the same name the later wins: "a AS pk, *"
  // keeps the star's pk, while "*, a AS pk" keeps the field.
  for (const auto& c : cases) EXPECT_EQ(project(rows, c.list), c.expected) << c.list;
}

}  // namespace
}  // namespace nimbrook::sql
