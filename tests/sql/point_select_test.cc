// The direct point-query reader against the full parser: whatever text the
// reader accepts, the full parser must turn into an equal statement, and
// texts whose meaning differs from a plain point query must be declined.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/parser/debug_text.h"
#include "sql/parser/parser.h"
#include "sql/parser/point_select.h"

namespace nimbrook::sql {
namespace {

// Accepted: equal to the full parser's statement.
void expect_same_as_parser(std::string_view text) {
  const std::optional<Statement> direct = read_point_select(text);
  const Result<Statement> full = parse_sql_by_grammar(text);
  // A declined text is not checked against the parser at all, so this helper only proves agreement
  // for texts the reader takes; declining is checked separately.
  if (!direct) return;
  // Whatever the reader accepts must also parse in the full parser, or the direct reader would
  // admit text the grammar rejects.
  ASSERT_TRUE(full) << text;
  EXPECT_EQ(*direct, *full) << text << "\n  direct: " << debug_text(*direct)
                            << "\n  parser: " << debug_text(*full);
}

// These texts vary keyword case, whitespace (tab, CR LF, runs of spaces, none around commas),
// names holding '-' or '_', and the empty literal.
TEST(PointSelectReader, AcceptsPlainPointQueriesAndBuildsTheParsersStatement) {
  const std::vector<std::string> texts = {
      "SELECT doc FROM docs WHERE pk = 'user000000042'",
      "select doc from docs where pk='k'",
      "  SELECT\tpk , doc,city\nFROM docs WHERE\r\npk =  'a b ~ %_'  ",
      "SeLeCt a-b, _x FROM t-1 WHERE c_2 = ''",
  };
  for (const std::string& text : texts) expect_same_as_parser(text);
  // Only the first, third and fourth texts must be accepted; the second only has to match the
  // parser if the reader takes it.
  EXPECT_TRUE(read_point_select(texts[0]).has_value());
  EXPECT_TRUE(read_point_select(texts[2]).has_value());
  EXPECT_TRUE(read_point_select(texts[3]).has_value());
}

// Each text strays from the accepted shape in one way, such as a star, a dotted path, a call, an
// alias, an extra clause, a trailing ';', an escaped quote, a non-ASCII byte, a glued keyword or a
// wrapping statement.
TEST(PointSelectReader, DeclinesEveryOtherShape) {
  const std::vector<std::string> texts = {
      "SELECT * FROM docs WHERE pk = 'k'",
      "SELECT doc.a FROM docs WHERE pk = 'k'",
      "SELECT count(*) FROM docs WHERE pk = 'k'",
      "SELECT null FROM docs WHERE pk = 'k'",
      "SELECT TRUE FROM docs WHERE pk = 'k'",
      "SELECT doc AS d FROM docs WHERE pk = 'k'",
      "SELECT doc FROM docs WHERE NOT = 'k'",
      "SELECT doc FROM docs WHERE pk = 'k' AND a = 'b'",
      "SELECT doc FROM docs WHERE pk = 'k' LIMIT 1",
      "SELECT doc FROM docs WHERE pk = 'k' AS OF 3",
      "SELECT doc FROM docs WHERE pk = 'k';",
      "SELECT doc FROM docs WHERE name = 'O''x'",
      "SELECT doc FROM docs WHERE pk = 'k\\'x'",
      "SELECT doc FROM docs WHERE pk = 'caf\xc3\xa9'",
      "SELECT doc FROM docs WHERE pk = 'unterminated",
      "SELECT doc FROM docs WHERE pk = 3",
      "SELECT doc FROM docs WHERE pk != 'k'",
      "SELECT doc FROM docs WHERE pk == 'k'",
      "SELECT doc FROM docs WHERE doc.pk = 'k'",
      "SELECT doc FROM docs JOIN other WHERE pk = 'k'",
      "SELECT doc FROM read_csv('x') WHERE pk = 'k'",
      "SELECT doc FROM docs",
      "SELECT doc, FROM docs WHERE pk = 'k'",
      "SELECTdoc FROM docs WHERE pk = 'k'",
      "SELECT doc FROMdocs WHERE pk = 'k'",
      "SELECT $1 FROM docs WHERE pk = 'k'",
      "SELECT doc FROM where WHERE pk = 'k'",
      "WITH x AS (SELECT 1 FROM t) SELECT doc FROM x WHERE pk = 'k'",
      "EXPLAIN SELECT doc FROM docs WHERE pk = 'k'",
      "SELECT doc FROM docs WHERE pk = 'k' UNION SELECT doc FROM docs WHERE pk = 'j'",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(read_point_select(text).has_value()) << text;
  }
}

// Random texts built from point-query pieces and near misses: every text
// the reader accepts parses to the same statement in the full parser.
TEST(PointSelectReader, AgreesWithTheParserOnRandomNearMisses) {
  // A fixed seed builds the same 4000 texts on every run, so a failure can be replayed.
  std::mt19937_64 rng(20261214);
  // The index is taken modulo the size, so `from` must not be empty.
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> spaces = {"", " ", "  ", "\t", "\n", " \r\n "};
  const std::vector<std::string> names = {"doc", "pk", "city", "a-b", "_x", "x1", "Doc",
                                          "null", "Not", "as", "count", "doc.a", "*", "1",
                                          "limit", "where"};
  // Each keyword in its place, spelt in some case, now and then misspelt.
  auto keyword = [&](const std::string& word) {
    std::string out = word;
    for (char& ch : out) {
      // Only uppercase letters are passed in, so this lowercases each one with even odds; "SELECT"
      // may come out as "sElEcT".
      if (rng() % 2 == 0) ch = static_cast<char>(ch - 'A' + 'a');
    }
    // One time in twelve an 'S' is appended, making near misses such as "FROMS" or "WHERES".
    return rng() % 12 == 0 ? out + "S" : out;
  };
  // Mostly a plain name, sometimes one of the others.
  auto name = [&]() { return rng() % 3 == 0 ? pick(names) : pick({"doc", "pk", "city", "a-b"}); };
  // Besides plain quoted literals, these cover a doubled quote, a backslash escape, an
  // unterminated quote, a number, a non-ASCII byte and a trailing AND clause.
  const std::vector<std::string> literals = {"'k'", "''", "'a b'", "'x''y'", "'%_~'", "'a\\'b'",
                                             "'open", "3", "'caf\xc3\xa9'", "'k' AND a = 'b'"};
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    // The empty separator glues the keyword to the first name, as in "SELECTdoc".
    std::string text = pick(spaces) + keyword("SELECT") + pick({" ", " ", "\t", ""}) + name();
    // Zero to two more names follow; a separator of a space alone gives an item list with no
    // comma.
    for (int n = static_cast<int>(rng() % 3); n > 0; --n) {
      text += pick(spaces) + pick({",", ", ", " "}) + pick(spaces) + name();
    }
    // Two of the five operators are '=', so most texts keep a valid comparison; the tail adds ';'
    // or LIMIT two times in five.
    text += pick({" ", "\n", " ", ""}) + keyword("FROM") + pick({" ", " ", ""}) + name() +
            pick({" ", " ", ""}) + keyword("WHERE") + pick({" ", " ", ""}) + name() +
            pick(spaces) + pick({"=", "=", "!=", "<", "= ="}) + pick(spaces) + pick(literals) +
            pick(spaces) + pick({"", "", "", ";", " LIMIT 1"});
    expect_same_as_parser(text);
    if (read_point_select(text)) ++accepted;
  }
  // At least one accepted text is required, so the agreement checks above are not all skipped.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace nimbrook::sql
