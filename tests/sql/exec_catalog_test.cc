// Catalog records: readers in both forms, writers in field order, and the
// checks on names, pks and documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/exec/catalog.h"
#include "sql/exec/keyspace.h"

namespace nimbrook::sql {
namespace {

// Returns the full text, which starts with the error kind ("sql execution error: ..."); detail()
// returns only the message, so each check below picks the form it compares.
std::string error_text(const NimbrookError& e) { return e.to_string(); }

TEST(Catalog, NameRuleAcceptsAsciiAlnumUnderscoreAndHyphenOnly) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // Digits alone pass, as "9" shows; a dot, space, slash or any non-ASCII byte (the two UTF-8
  // bytes of "é") fails with the same message, and the empty name has its own.
  const std::vector<Case> cases = {
      {"t-1", ""},
      {"T_2", ""},
      {"9", ""},
      {"t.1", "sql execution error: table name must be ascii alnum/_/-"},
      {"t 1", "sql execution error: table name must be ascii alnum/_/-"},
      {"t/1", "sql execution error: table name must be ascii alnum/_/-"},
      {"caf\xC3\xA9", "sql execution error: table name must be ascii alnum/_/-"},
      {"", "sql execution error: table name cannot be empty"},
  };
  for (const Case& c : cases) {
    // The first argument is the kind word placed at the front of the message, so "table" gives
    // "table name ..." and "view" gives "view name ...".
    const Status status = validate_identifier_kind("table", c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << c.name;
    } else {
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(error_text(status.error()), c.error) << c.name;
    }
  }
  EXPECT_EQ(validate_identifier_kind("view", "").error().detail(), "view name cannot be empty");
}

TEST(Catalog, PkRuleRefusesEmptyAndZeroBytes) {
  EXPECT_TRUE(validate_pk(" ").has_value());
  EXPECT_TRUE(validate_pk("a/b\xF0\x9F\x98\x80").has_value());
  EXPECT_EQ(validate_pk("").error().detail(), "pk cannot be empty");
  // The length argument keeps the embedded NUL; built from the literal alone, the string would
  // stop at it and be just "a".
  EXPECT_EQ(validate_pk(std::string("a\0b", 3)).error().detail(), "pk must not contain null bytes");
}

TEST(Catalog, JsonBytesMustHoldExactlyOneValue) {
  EXPECT_TRUE(validate_json_bytes(" 5 ").has_value());
  EXPECT_TRUE(validate_json_bytes("\"text\"").has_value());
  // All four fail as Json errors: a second value after the first, no value at all, an unclosed
  // object and a cut-off literal. Surrounding whitespace alone is allowed, as " 5 " shows.
  for (std::string_view bad : {"5 6", "", "{", "nul"}) {
    const Status status = validate_json_bytes(bad);
    ASSERT_FALSE(status.has_value()) << bad;
    EXPECT_EQ(status.error().kind(), ErrorKind::Json) << bad;
  }
}

TEST(Catalog, SchemaRecordDefaultsFillMissingOrEmptyFields) {
  // These defaults fill in a missing pk or doc, and also one given as the empty string. An empty
  // array, the array form with no elements, gives them too.
  const TableSchemaMetadata expected{"pk", "json", {}, "legacy"};
  for (std::string_view bytes : {"{}", "[]", R"({"pk":"","doc":""})"}) {
    auto schema = parse_schema_metadata(bytes);
    ASSERT_TRUE(schema.has_value()) << bytes << ": " << schema.error().to_string();
    EXPECT_EQ(*schema, expected) << bytes;
  }
}

TEST(Catalog, SchemaRecordSkipsUnknownKeysAndWritesBackInFieldOrder) {
  // The unknown key "extra" appears twice with values of different types and is skipped both
  // times; the empty "columns" array leaves no columns.
  auto schema = parse_schema_metadata(
      R"({"extra":[1,{"a":2}],"schema_mode":"typed","columns":[],"doc":"typed","pk":"id","extra":0})");
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  EXPECT_EQ(*schema, (TableSchemaMetadata{"id", "typed", {}, "typed"}));
  // The writer uses its own field order (pk, doc, columns, schema_mode) whatever the input order,
  // and leaves out "columns" when there are none.
  EXPECT_EQ(*encode_schema_metadata(*schema), R"({"pk":"id","doc":"typed","schema_mode":"typed"})");
}

TEST(Catalog, LegacySchemaRecordHasItsExactBytes) {
  const TableSchemaMetadata legacy{"pk", "json", {{"pk", "TEXT"}, {"doc", "JSON"}}, "legacy"};
  EXPECT_EQ(*encode_schema_metadata(legacy),
            R"({"pk":"pk","doc":"json","columns":[{"name":"pk","type":"TEXT"},)"
            R"({"name":"doc","type":"JSON"}],"schema_mode":"legacy"})");
  // With columns present the record includes them, and reading the written bytes gives back an
  // equal schema.
  EXPECT_EQ(*parse_schema_metadata(*encode_schema_metadata(legacy)), legacy);
}

TEST(Catalog, SchemaNamesAreCheckedOnReadAndWrite) {
  // Names go through the identifier rule on both read and write, with the kind word "identifier":
  // a pk with a space, an empty column name and a column "a b" are all refused.
  EXPECT_EQ(parse_schema_metadata(R"({"pk":"my id"})").error().to_string(),
            "sql execution error: identifier name must be ascii alnum/_/-");
  EXPECT_EQ(parse_schema_metadata(R"({"columns":[{"name":"","type":"TEXT"}]})").error().detail(),
            "identifier name cannot be empty");
  const TableSchemaMetadata bad{"id", "typed", {{"a b", "TEXT"}}, "typed"};
  EXPECT_EQ(encode_schema_metadata(bad).error().detail(),
            "identifier name must be ascii alnum/_/-");
}

// Reader failures: every case is a Json error with the given text.
TEST(Catalog, RecordReadersReportExactFaults) {
  struct Case {
    std::string what;
    // This is a plain function pointer, so the readers below are lambdas with no captures, which
    // convert to it.
    Status (*read)(std::string_view);
    std::string bytes;
    std::string detail;
  };
  auto column = [](std::string_view b) -> Status {
    // KeepAll keeps both "name" members in the parsed value, so read_column_metadata itself sees
    // the repeat and reports it as a duplicate field.
    auto v = util::parse_json(b, util::DuplicateKeys::KeepAll);
    if (!v) return fail(v.error());
    auto r = read_column_metadata(*v);
    if (!r) return fail(r.error());
    return {};
  };
  auto view = [](std::string_view b) -> Status {
    auto r = parse_view_metadata(b);
    if (!r) return fail(r.error());
    return {};
  };
  auto fts = [](std::string_view b) -> Status {
    auto r = parse_fts_index_metadata(b);
    if (!r) return fail(r.error());
    return {};
  };
  auto ts = [](std::string_view b) -> Status {
    auto r = parse_timeseries_metadata(b);
    if (!r) return fail(r.error());
    return {};
  };
  auto schema = [](std::string_view b) -> Status {
    auto r = parse_schema_metadata(b);
    if (!r) return fail(r.error());
    return {};
  };
  // The array form must have exactly the struct's element count, so both a short and a long array
  // fail. bucket_seconds must be an unsigned integer: 3600.0 is refused even though it is whole,
  // and -1 is refused as a value.
  const std::vector<Case> cases = {
      {"column twice", column, R"({"name":"a","name":"b","type":"TEXT"})",
       "duplicate field `name`"},
      {"column short array", column, R"(["c"])",
       "invalid length 1, expected struct TableColumnMetadata with 2 elements"},
      {"column not a record", column, "5",
       "invalid type: integer `5`, expected struct TableColumnMetadata"},
      {"view without query", view, R"({"name":"v"})", "missing field `query`"},
      {"view too long", view, R"(["v","q",[],1])",
       "invalid length 4, expected struct ViewMetadata with 3 elements"},
      {"fts empty object", fts, "{}", "missing field `name`"},
      {"fts short array", fts, R"(["i","t"])",
       "invalid length 2, expected struct FtsIndexMetadata with 3 elements"},
      {"ts float seconds", ts,
       R"({"table":"m","bucket_interval":"1h","bucket_seconds":3600.0,"ts_column":"t","value_columns":[]})",
       "invalid type: floating point `3600.0`, expected u64"},
      {"ts negative seconds", ts,
       R"({"table":"m","bucket_interval":"1h","bucket_seconds":-1,"ts_column":"t","value_columns":[]})",
       "invalid value: integer `-1`, expected u64"},
      {"schema string", schema, R"("x")",
       "invalid type: string \"x\", expected struct TableSchemaMetadata"},
      {"schema pk number", schema, R"({"pk":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    const Status status = c.read(c.bytes);
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error().kind(), ErrorKind::Json) << c.what;
    EXPECT_EQ(status.error().detail(), c.detail) << c.what;
  }
}

TEST(Catalog, RecordReadersAcceptTheArrayForm) {
  auto column = read_column_metadata(*util::parse_json(R"(["c","TEXT"])", util::DuplicateKeys::KeepAll));
  ASSERT_TRUE(column.has_value());
  EXPECT_EQ(*column, (TableColumnMetadata{"c", "TEXT"}));
  // A view array may have two elements; the missing third, depends_on, reads as empty. The
  // long-array case above shows three is the limit.
  auto view = parse_view_metadata(R"(["v","SELECT doc FROM t WHERE pk='k'"])");
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->depends_on.empty());
  auto ts = parse_timeseries_metadata(R"(["m","1h",3600,"ts",["a","b"]])");
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(*ts, (TimeseriesMetadata{"m", "1h", 3600, "ts", {"a", "b"}}));
}

TEST(Catalog, WritersRoundTripThroughReaders) {
  const ViewMetadata view{"v", "SELECT doc FROM t WHERE pk='k'", {"t"}};
  EXPECT_EQ(encode_view_metadata(view),
            R"({"name":"v","query":"SELECT doc FROM t WHERE pk='k'","depends_on":["t"]})");
  EXPECT_EQ(*parse_view_metadata(encode_view_metadata(view)), view);
  // An empty depends_on is left out of the written record.
  EXPECT_EQ(encode_view_metadata({"v", "q", {}}), R"({"name":"v","query":"q"})");
  const FtsIndexMetadata fts{"f", "t", {"title", "doc"}};
  EXPECT_EQ(*parse_fts_index_metadata(encode_fts_index_metadata(fts)), fts);
  // The largest u64 is written as its exact digits and read back equal, so bucket_seconds is never
  // rounded through a double.
  const TimeseriesMetadata ts{"m", "1h", 18446744073709551615ULL, "ts", {}};
  EXPECT_EQ(encode_timeseries_metadata(ts),
            R"({"table":"m","bucket_interval":"1h","bucket_seconds":18446744073709551615,)"
            R"("ts_column":"ts","value_columns":[]})");
  EXPECT_EQ(*parse_timeseries_metadata(encode_timeseries_metadata(ts)), ts);
  EXPECT_EQ(encode_index_metadata({"i", "t", {"c"}, false}),
            R"({"name":"i","table":"t","columns":["c"],"unique":false})");
}

TEST(Catalog, KeysJoinTheirPartsExactly) {
  // Parts are joined with "/" and nothing is escaped, so a pk containing a slash adds more
  // segments to the key.
  EXPECT_EQ(row_key("t", "a/b"), "table/t/a/b");
  EXPECT_EQ(index_meta_key("t", "i"), "__meta/index/t/i");
  EXPECT_EQ(fts_index_meta_key("t", "i"), "__meta/fts_index/t/i");
  EXPECT_EQ(table_meta_key("t"), "__meta/table/t");
  EXPECT_EQ(view_meta_key("v"), "__meta/view/v");
  EXPECT_EQ(ts_table_meta_key("m"), "__meta/ts_table/m");
  // This matches the "legacy" that fills a missing schema_mode when a schema record is read.
  EXPECT_EQ(default_schema_mode(), "legacy");
}

}  // namespace
}  // namespace nimbrook::sql
