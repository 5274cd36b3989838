/*
 * Exercises the CSV writer and reader. csv_quote and append_csv_field produce field text.
 * CsvReader fills one CsvRecord per call to next until the text ends or a fault stops it, and
 * status then tells which of the two happened. Tests read through read_all, which copies each
 * field out because the reader refills the same CsvRecord on every call. Later tests check that
 * this reuse leaks nothing between records, whether field counts or quoted flags, and they also
 * cover each record's raw text and its blank test.
 */
#include "sql/exec/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrook::sql {
namespace {

using Records = std::vector<std::vector<std::string>>;

// One read case: the input text and the records it must produce, each record a list of field
// strings.
struct ReadCase {
  std::string text;
  Records records;
};

// The records of `text`; `error` gets the reader's fault, if any.
Records read_all(std::string_view text, std::string* error = nullptr) {
  CsvReader reader(text);
  CsvRecord record;
  Records out;
  // next returns false both at the end of the text and on a fault; only status tells the two
  // apart.
  while (reader.next(record)) {
    std::vector<std::string> fields;
    // Fields are copied into strings here because the following next overwrites record.
    for (std::size_t i = 0; i < record.size(); ++i) fields.push_back(record[i]);
    out.push_back(std::move(fields));
  }
  // Status is true when reading ended without a fault; otherwise error() holds the message.
  const Status status = reader.status();
  if (error != nullptr) {
    *error = status ? "" : status.error().to_string();
  } else {
    // With no error pointer the caller expects a clean read, so any fault fails the test with the
    // offending text attached.
    EXPECT_TRUE(status) << text << ": " << status.error().to_string();
  }
  return out;
}

// A field is wrapped in quotes only when it holds a comma, quote, \n or \r, and inner quotes are
// doubled. For example, say "hi" becomes "say ""hi""" and a lone quote becomes four quotes.
// Leading and trailing spaces and non-ASCII text are written unchanged.
TEST(Csv, FieldsAreQuotedOnlyWhenTheyHoldACommaAQuoteOrALineEnd) {
  const struct {
    std::string field;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {" padded ", " padded "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {"\"", "\"\"\"\""},
      {"naïve ✓", "naïve ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_quote(c.field), c.written) << c.field;
}

// A quote may open or close anywhere in a field, not only at its start. In a"b,c"d the comma falls
// inside quotes, so the field reads as ab,cd. Empty text gives no records, while a single line end
// gives one record with one empty field. A final line end adds no record, but an empty line
// between others does.
TEST(Csv, RecordsSplitAtCommasWithQuotesTogglingAnywhereInAField) {
  const ReadCase cases[] = {
      {"a,\"x,\"\"\",b", {{"a", "x,\"", "b"}}},
      {"a\"b,c\"d", {{"ab,cd"}}},
      {"", {}},
      {"\n", {{""}}},
      {",", {{"", ""}}},
      {" a , b ", {{" a ", " b "}}},
      {"\"\"", {{""}}},
      {"a\nb", {{"a"}, {"b"}}},
      {"a\nb\n", {{"a"}, {"b"}}},
      {"a\n\nb", {{"a"}, {""}, {"b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.text), c.records) << c.text;
}

// The reported line is the one where the unclosed field began, counting line ends inside earlier
// quoted fields. Records completed before the fault are still returned.
TEST(Csv, AQuoteNeverClosedIsAnErrorNamingTheLineWhereItsFieldBegan) {
  const struct {
    std::string text;
    Records before;  // the whole records read before the fault
    int line;
  } cases[] = {
      {"a,\"unterminated,b\nc", {}, 1},
      {"\"", {}, 1},
      {"name,size\nTV,5\" screen\nradio,3\nphone,4\n", {{"name", "size"}}, 2},
      {"h\r\nk1,{}\r\nk2\",{}\r\nk3,{}\r\n", {{"h"}, {"k1", "{}"}}, 3},
      // Quoted line ends before the fault count as lines of the text.
      {"h\n\"two\nlines\"\nx,\"open\nmore\n", {{"h"}, {"two\nlines"}}, 4},
      // The field began a line before its quote was opened again.
      {"h\n\"a\nb\"c\"d\n", {{"h"}}, 2},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(read_all(c.text, &error), c.before) << c.text;
    // The message is compared whole, including the category prefix the status error adds in front.
    EXPECT_EQ(error, "sql execution error: CSV field beginning on line " + std::to_string(c.line) +
                         " has no closing quote")
        << c.text;
  }
}

// Only a \r directly before \n belongs to a line end. A lone \r stays in the field, even at the
// very end of the text, and inside quotes a full \r\n is kept as field text.
TEST(Csv, QuotedLineEndsStayInTheFieldAndEveryCrlfEndIsDropped) {
  const ReadCase cases[] = {
      {"h1,h2\r\na,\"b\nc\"\r\nd,e\r\n", {{"h1", "h2"}, {"a", "b\nc"}, {"d", "e"}}},
      {"\"x\r\ny\"\r\n", {{"x\r\ny"}}},
      {"a\rb\n", {{"a\rb"}}},
      {"\"a\r\"\n", {{"a\r"}}},
      {"a\r", {{"a\r"}}},
      {"\r\n", {{""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.text), c.records) << c.text;
}

// Fields written with append_csv_field, with commas between them and \n after each record, must
// read back unchanged. This includes quotes, commas, embedded line ends and trailing \r.
TEST(Csv, WrittenRecordsReadBackToTheSameFields) {
  const Records records = {
      {"pk", "doc"},
      {"a,b", "{\"s\":\"x,y\"}"},
      {"", "\"quoted\""},
      {"multi\nline", "crlf\r\n", "lone\r"},
      {"naïve ✓", " spaced ", ""},
  };
  std::string text;
  for (const auto& record : records) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i > 0) text.push_back(',');
      append_csv_field(text, record[i]);
    }
    text.push_back('\n');
  }
  EXPECT_EQ(read_all(text), records);
}

// raw gives the record's source text up to but not including its line end, with quotes kept; a
// line end inside quotes stays part of it. A record is blank when its raw text holds only spaces
// and tabs.
TEST(Csv, RawTextOfARecordExcludesItsLineEndAndTellsBlankRecords) {
  CsvReader reader("a,\"b\nc\"\r\n  \t\n\"\"\n");
  CsvRecord record;
  ASSERT_TRUE(reader.next(record));
  EXPECT_EQ(record.raw(), "a,\"b\nc\"");
  EXPECT_FALSE(record.is_blank());
  ASSERT_TRUE(reader.next(record));
  EXPECT_EQ(record.raw(), "  \t");
  EXPECT_TRUE(record.is_blank());
  ASSERT_TRUE(reader.next(record));
  EXPECT_FALSE(record.is_blank());  // a quoted empty field is not blank
  EXPECT_FALSE(reader.next(record));
}

// A field counts as quoted if it held any quote character, even an escaped pair in mid-field such
// as a""b, which reads as ab.
TEST(Csv, FieldsRememberWhetherTheyHeldQuotes) {
  CsvReader reader("\"\",,a\"\"b,\"x\"\n\"q\",,\n");
  CsvRecord record;
  ASSERT_TRUE(reader.next(record));
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[0], "");
  EXPECT_EQ(record[2], "ab");
  EXPECT_EQ((std::vector<bool>{record.quoted(0), record.quoted(1), record.quoted(2),
                               record.quoted(3)}),
            (std::vector<bool>{true, false, true, true}));
  // Fields reused from the record before start unquoted.
  ASSERT_TRUE(reader.next(record));
  // Slot 2 held the quoted field ab in the first record; it must now report unquoted.
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ((std::vector<bool>{record.quoted(0), record.quoted(1), record.quoted(2)}),
            (std::vector<bool>{true, false, false}));
}

// Each next must resize the record to the fields just read, so d is the only field and nothing of
// b or c survives.
TEST(Csv, AShorterRecordDoesNotKeepFieldsOfTheLongerOneBeforeIt) {
  CsvReader reader("a,b,c\nd\n");
  CsvRecord record;
  ASSERT_TRUE(reader.next(record));
  ASSERT_EQ(record.size(), 3u);
  ASSERT_TRUE(reader.next(record));
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0], "d");
}

}  // namespace
}  // namespace nimbrook::sql
