// Posting lists, the index text of a row, and MATCH lookups over storage.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/database.h"
#include "facet/fts.h"
#include "sql/exec/executor.h"
#include "sql/exec/fts_upkeep.h"
#include "test_dir.h"

namespace nimbrook::facet::fts {
namespace {

// Each case merges one pk into a stored list text: a pk already present leaves the list as it is,
// a new pk goes at the end, and text that is not an array of strings is replaced by a list holding
// only the pk. For example, "[1,2]" plus "x" gives ["x"]. The spaced input shows that the result
// is written back compactly.
TEST(PostingList, MergeAppendsNewPksOnceAndKeepsOrder) {
  struct Case {
    std::string existing;
    std::string pk;
    std::string merged;
  };
  const std::vector<Case> cases = {
      {"", "a", R"(["a"])"},
      {R"(["a1","b7"])", "c", R"(["a1","b7","c"])"},
      {R"(["a1","b7"])", "a1", R"(["a1","b7"])"},
      {"[1,2]", "x", R"(["x"])"},        // not a list of strings: starts afresh
      {"garbage", "x", R"(["x"])"},
      {R"([ "q" , "r" ])", "q", R"(["q","r"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_posting(c.existing, c.pk), c.merged) << c.existing;
}

// Every list is paired with every pk, and the fast merge must give the same bytes as the decoding
// merge. This covers compact lists, loosely written ones that must be re-encoded, and malformed
// ones that must start afresh, including one with a trailing nul byte.
TEST(PostingList, MergeWithoutDecodingGivesTheBytesOfTheDecodingMerge) {
  const std::vector<std::string> lists = {
      "", "[]", R"(["a"])", R"(["a","b"])", R"(["b","a","c"])", R"(["a\"b","c\\d"])",
      R"(["\u0001\n\t\b\f\r"])", R"(["\u001f","x"])", "[\"caf\xc3\xa9\"]",
      // Lists the writer would not write: merging re-encodes them.
      R"(["a\/b"])", R"(["\u0061"])", R"(["\u001F"])", R"(["\u000a"])", R"([ "a"])",
      R"(["a" ,"b"])", R"(["a"] )", R"(["a","a"])", "[\"\xff\"]", R"(["\ud83d\ude00"])",
      // Not a list of strings: starts afresh.
      R"(["a",1])", R"(["a",["b"]])", R"({"a":"b"})", R"(["a")", R"(["a",])", "[,]", "x",
      std::string("[\"a\"]\0", 6),
  };
  // These pks carry quotes, backslashes, control bytes, multi-byte UTF-8, a four-byte sequence and
  // the empty string, so both merges must escape them the same way.
  const std::vector<std::string> pks = {"a", "b", "c", "a\"b", "c\\d", "\x01\n\t\b\f\r",
                                        "\x1f", "caf\xc3\xa9", "a/b", "\xf0\x9f\x98\x80", ""};
  for (const std::string& list : lists) {
    for (const std::string& pk : pks) {
      EXPECT_EQ(merge_posting(list, pk), merge_posting_by_decoding(list, pk))
          << list << " + " << pk;
    }
  }
}

// A pk counts as canonical exactly when a list holding it survives a decode and re-encode byte for
// byte. The pks include invalid UTF-8 and an embedded nul, where the two checks could disagree.
TEST(PostingList, APkKeepsTheListInItsWrittenFormOnlyWhenItReadsBackTheSame) {
  const std::vector<std::string> pks = {"a", "", "a\"b", "\x01\n", "caf\xc3\xa9", "\xf0\x9f\x98\x80",
                                        "k\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf",
                                        std::string("a\0b", 3)};
  for (const std::string& pk : pks) {
    const std::string encoded = encode_posting_list({"x", pk});
    const auto decoded = decode_posting_list(encoded);
    // This is false both when decoding fails and when re-encoding gives different bytes.
    const bool reads_back = decoded.has_value() && encode_posting_list(*decoded) == encoded;
    EXPECT_EQ(is_canonical_posting_element(posting_element(pk)), reads_back) << pk;
  }
}

// Objects, arrays with non-string members, unterminated text and empty text all fail as
// SqlExecution errors. For a non-string element, the detail names that value and the expected
// type.
TEST(PostingList, DecodeRefusesAnythingButAnArrayOfStrings) {
  EXPECT_EQ(*decode_posting_list(R"(["a","b\"c"])"), (std::vector<std::string>{"a", "b\"c"}));
  for (std::string_view bad : {"{}", R"(["a",1])", "[", ""}) {
    auto decoded = decode_posting_list(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::SqlExecution) << bad;
  }
  EXPECT_EQ(decode_posting_list(R"(["a",1])").error().detail(),
            "invalid type: integer `1`, expected a string");
}

// Named columns contribute their scalar leaves in column order, and missing columns contribute
// nothing. Both "DOC" and "doc" select the whole document, and in that case the expected text
// lists b's leaves before t's and a's before z's, and leaves out null. A bare JSON string counts
// only for the doc column, and non-JSON text is used whole with invalid bytes replaced. Member
// keys match case-sensitively, so "T" is not "t".
TEST(IndexText, ColumnsContributeTheirScalarTexts) {
  struct Case {
    std::string document;
    std::vector<std::string> columns;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"t":"Hello","b":{"z":true,"a":[1,2.5,null,"x"]}})", {"DOC"}, "1 2.5 x true Hello"},
      {R"({"t":"Hello","b":"World"})", {"b", "t"}, "World Hello"},
      {R"({"t":"Hello","n":3.0})", {"n", "missing"}, "3.0"},
      {R"("bare string")", {"title"}, ""},
      {R"("bare string")", {"doc"}, "bare string"},
      {"not json, words!", {"title"}, "not json, words!"},
      {"bad \xff bytes", {"doc"}, "bad \xEF\xBF\xBD bytes"},
      {R"({"T":"upper"})", {"t"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_index_text(c.document, c.columns), c.text) << c.document;
}

// Each test gets a fresh two-shard database with table d and a full-text index f on its doc
// column. SetUp creates both before any exec or match runs.
class MatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.shard_count = 2;
    db_ = std::move(*engine::Database::open(dir_.path("db"), config));
    exec("CREATE TABLE d (pk TEXT PRIMARY KEY); CREATE FULLTEXT INDEX f ON d (doc)");
  }
  void exec(std::string_view sql) {
    auto result = sql::execute_sql(*db_, sql);
    ASSERT_TRUE(result.has_value()) << sql << ": " << result.error().to_string();
  }
  // A failed lookup is recorded as a test failure and then compared as an empty list.
  std::vector<std::string> match(std::string_view query) {
    auto pks = sql::match_query_pks(query, "d", *db_);
    EXPECT_TRUE(pks.has_value()) << pks.error().to_string();
    return pks.value_or(std::vector<std::string>{});
  }

  TestDir dir_;
  std::unique_ptr<engine::Database> db_;
};

// A row matches only if every query stem is found in it. Rows come back in the order they were
// first indexed, so r3, inserted before r2, is listed first. "Running!" reaches r2 through
// lower-casing and stemming. "a , ." leaves no tokens and matches nothing, and one unknown word
// empties the result.
TEST_F(MatchTest, EveryQueryStemMustMatchInOrderOfFirstIndexing) {
  exec("INSERT INTO d (pk, doc) VALUES ('r3', '\"beta alpha\"');"
       "INSERT INTO d (pk, doc) VALUES ('r1', '\"alpha only\"');"
       "INSERT INTO d (pk, doc) VALUES ('r2', '\"alpha and beta, running\"')");
  EXPECT_EQ(match("alpha beta"), (std::vector<std::string>{"r3", "r2"}));
  EXPECT_EQ(match("beta alpha"), (std::vector<std::string>{"r3", "r2"}));
  EXPECT_EQ(match("Running!"), (std::vector<std::string>{"r2"}));
  EXPECT_EQ(match("a , ."), (std::vector<std::string>{}));
  EXPECT_EQ(match("alpha nosuchword"), (std::vector<std::string>{}));
}

// Re-inserting pk k indexes its new words, but the lists of its old words still name k, so both
// words find it.
TEST_F(MatchTest, RowReinsertedWithNewTextKeepsItsOldWords) {
  exec("INSERT INTO d (pk, doc) VALUES ('k', '\"old words\"');"
       "INSERT INTO d (pk, doc) VALUES ('k', '\"new text\"')");
  EXPECT_EQ(match("old"), (std::vector<std::string>{"k"}));
  EXPECT_EQ(match("new"), (std::vector<std::string>{"k"}));
}

// With in_transaction set, index_row_for_fts puts the list into session.staged instead of storage.
// Match reads only storage, so "zebra" is not found, and exactly one staged entry exists for the
// one word.
TEST_F(MatchTest, StagedListsAreNotSeenByMatch) {
  sql::SqlSession session;
  session.in_transaction = true;
  ASSERT_TRUE(sql::index_row_for_fts(*db_, session, "d", "p", "\"zebra\"", {"doc"}).has_value());
  EXPECT_EQ(match("zebra"), (std::vector<std::string>{}));
  EXPECT_EQ(session.staged.size(), 1u);
}

// An object "{}" is written straight to the list key of the word "broken", so match fails on the
// type check. Indexing a row that contains "broken" then starts the list afresh with only "x", as
// merging non-list text does.
TEST_F(MatchTest, DamagedStoredListFailsMatchButIsReplacedByIndexing) {
  const std::string key = "__fts/d/broken";
  ASSERT_TRUE(db_->put({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                       engine::Bytes{'{', '}'}, 0, UINT64_MAX));
  auto pks = sql::match_query_pks("broken", "d", *db_);
  ASSERT_FALSE(pks.has_value());
  EXPECT_EQ(pks.error().to_string(), "sql execution error: invalid type: a map, expected a sequence");
  exec("INSERT INTO d (pk, doc) VALUES ('x', '\"broken\"')");
  EXPECT_EQ(match("broken"), (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace nimbrook::facet::fts
