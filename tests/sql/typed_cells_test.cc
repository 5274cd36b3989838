#include "sql/exec/typed_cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_document_maker.h"

namespace nimbrook::sql {
namespace {

std::string cells_of(const std::vector<TableColumnMetadata>& columns, std::string_view doc) {
  TypedCells cells(columns);
  std::string out;
  cells.append_row(doc, out);
  return out;
}

std::string nested(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(TypedCells, EachDeclaredColumnTakesTheTextOfItsTopLevelMember) {
  const std::vector<TableColumnMetadata> columns = {{"a", "INTEGER"}, {"b", "TEXT"}, {"c", "BOOLEAN"}};
  const struct {
    std::string doc;
    std::string row;
  } cases[] = {
      {R"({"a":1,"b":"x,y","c":true})", R"(1,"x,y",true)"},
      {R"({"c":false,"a":-5,"extra":[1,2]})", "-5,,false"},
      {R"({"a":null,"b":"","c":null})", R"(,"",)"},
      {R"({"a":-0,"b":2.5e20,"c":3.0})", "-0.0,2.5e20,3.0"},
      {R"({"a":18446744073709551615})", "18446744073709551615,,"},
      {R"({"b":"say \"hi\"\n"})", ",\"say \"\"hi\"\"\n\","},
      {R"({"b":"naïve ✓"})", ",naïve ✓,"},
      {R"({"a":1,"a":2})", "2,,"},
      // Arrays and objects under a column: compact JSON, keys sorted.
      {R"({"a":{"y":1,"x":[1,2]},"b":[]})", R"("{""x"":[1,2],""y"":1}",[],)"},
      {R"({"a":[1],"a":3})", "3,,"},
      {R"({"z":{"a":[1,{"a":1}]},"a":1})", "1,,"},
      // Documents that are not objects, or not JSON: every cell empty.
      {"[1,2]", ",,"},
      {R"("text")", ",,"},
      {"7", ",,"},
      {"not json", ",,"},
      {R"({"a":1} trailing)", ",,"},
      {std::string("{\"a\":1}\0", 8), ",,"},
      {std::string("{\"a\":1}\0{\"b\":\"x\"}", 17), ",,"},
      {"\xEF\xBB\xBF{\"a\":1}", ",,"},
      {"", ",,"},
      {R"({"a":1,"b":)", ",,"},
  };
  for (const auto& c : cases) EXPECT_EQ(cells_of(columns, c.doc), c.row) << c.doc;
}

// A document the JSON reader refuses only for bounds of its own is JSON all
// the same and gives its cells: nesting of any depth, numbers beyond a
// double's range as they stand, a lone surrogate in a text as U+FFFD.
TEST(TypedCells, DocumentsTheReaderRefusesForItsOwnBoundsStillGiveTheirCells) {
  const std::vector<TableColumnMetadata> columns = {{"a", "INTEGER"}, {"b", "TEXT"}};
  const struct {
    std::string doc;
    std::string row;
  } cases[] = {
      // The object itself is one level: 127 more are what the reader takes.
      {R"({"z":)" + nested(127, "") + R"(,"a":1})", "1,"},
      {R"({"z":)" + nested(128, "") + R"(,"a":1})", "1,"},
      {R"({"z":)" + nested(20000, "") + R"(,"a":1,"b":"x"})", "1,x"},
      {R"({"a":)" + nested(127, "") + "}", nested(127, "") + ","},
      {R"({"a":)" + nested(128, "") + "}", nested(128, "") + ","},
      {R"({"a":{"k":)" + nested(300, R"({"y":1E400,"x":"\ud800"})") + "}}",
       "\"{\"\"k\"\":" + nested(300, R"({""x"":""\ud800"",""y"":1E400})") + "}\","},
      {R"({"a":18446744073709551615,"b":1e400})", "18446744073709551615,1e400"},
      {R"({"a":-1E999,"b":"x\uDC00y"})", "-1E999,x\xef\xbf\xbdy"},
      {R"({"\ud800":1,"b":2,"a":3e-400})", "0.0,2"},
      {R"([1E400])", ","},
      {R"({"a":1E400)", ","},
  };
  for (const auto& c : cases) EXPECT_EQ(cells_of(columns, c.doc), c.row) << c.doc.substr(0, 80);
}

TEST(TypedCells, AColumnDeclaredTwiceRepeatsItsCellAndRowsDoNotLeakIntoEachOther) {
  TypedCells cells({{"a", "TEXT"}, {"a", "TEXT"}, {"b", "TEXT"}});
  std::string out;
  cells.append_row(R"({"a":"x","b":"y"})", out);
  out.push_back('\n');
  cells.append_row(R"({"b":"z"})", out);
  out.push_back('\n');
  cells.append_row(R"({"a":{"n":1}})", out);
  out.push_back('\n');
  cells.append_row(R"({"b":"w"})", out);
  EXPECT_EQ(out, "x,x,y\n,,z\n\"{\"\"n\"\":1}\",\"{\"\"n\"\":1}\",\n,,w");
}

// Rows are read in one pass of the JSON scanner when it can vouch for the
// document, else through the reader's events: both give the same cells.
TEST(TypedCells, TheScannedPassGivesTheCellsOfTheReaderOnRandomAndDamagedDocuments) {
  const std::vector<TableColumnMetadata> columns = {
      {"a", "INTEGER"}, {"city", "TEXT"}, {"\xc3\xa9", "TEXT"}, {"a b", "REAL"}, {"a", "TEXT"}};
  nimbrook::test_support::DocumentMaker maker(31);
  TypedCells cells(columns);
  int answered = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string doc = i % 3 == 0 ? maker.value(0)
                                 : "{\"a\":" + maker.value(1) + ",\"city\":" + maker.value(1) +
                                       ",\"\\u00e9\":" + maker.value(1) + "}";
    if (i % 4 == 1) doc = maker.mutate(doc);
    std::string scanned;
    std::string read;
    cells.append_read_row(doc, read);
    if (!cells.append_scanned_row(doc, scanned)) {
      EXPECT_EQ(scanned, "") << "a declined pass appends nothing: " << doc;
      continue;
    }
    ++answered;
    EXPECT_EQ(scanned, read) << doc;
  }
  // Most of these documents are ones the scanner vouches for.
  EXPECT_GT(answered, 3000);
}

}  // namespace
}  // namespace nimbrook::sql
