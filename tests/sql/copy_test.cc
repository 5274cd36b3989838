// COPY TO followed by COPY FROM into a fresh table, for every format and
// layout, and the file-system cases that script files cannot express:
// FIFOs, links into the database directory, failed writes, bytes that are
// not UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "sql/eval/sql_json.h"
#include "sql/exec/executor.h"
#include "sql/exec/session.h"
#include "sql/exec/statements.h"
#include "open_test_db.h"
#include "sql/parser/parser.h"
#include "sql/parser/tokenizer.h"
#include "file_size_limit.h"
#include "test_dir.h"
#include "util/file.h"
#include "util/json_scan.h"
#include "util/json_writer.h"

namespace nimbrook::sql {
namespace {

using CopyRows = std::vector<std::pair<std::string, std::string>>;

class CopyTest : public TwoShardDbTest {
 protected:

  // One statement in the test's session; a failure is reported and gives
  // an empty report.
  SqlResult run(const std::string& sql) {
    auto stmt = parse_sql(sql);
    EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().to_string();
    if (!stmt) return SqlResult::Report{"failed"};
    auto result = execute_stmt(*db_, session_, std::move(*stmt));
    EXPECT_TRUE(result.has_value()) << sql << ": " << result.error().to_string();
    return result.value_or(SqlResult::Report{"failed"});
  }
  std::string run_error(const std::string& sql) {
    auto result = execute_stmt(*db_, session_, *parse_sql(sql));
    return result ? std::string("no error") : result.error().to_string();
  }
  CopyRows rows_of(const std::string& table) {
    auto rows = scan_visible_rows(*db_, session_, table);
    EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
    CopyRows out;
    for (const VisibleRow& row : rows.value_or(std::vector<VisibleRow>{})) {
      out.emplace_back(row.pk, row.doc);
    }
    return out;
  }
  // Stores `doc` as it is, under the row key of `pk`.
  void put(const std::string& table, const std::string& pk, const std::string& doc) {
    const std::string key = "table/" + table + "/" + pk;
    ASSERT_TRUE(db_->put(key_view(key), engine::Bytes(doc.begin(), doc.end()), 0, UINT64_MAX)
                    .has_value());
  }
  std::string file(const std::string& name) const { return dir_.path(name); }
  std::string db_dir() const { return dir_.path("db"); }

  SqlSession session_;
};

std::string sql_text(std::string_view text) { return "'" + escape_sql_literal(text) + "'"; }

std::string read_copied(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Texts that CSV must quote, and some it must not touch.
const std::vector<std::string> kAwkwardTexts = {
    "a,b",          "say \"hi\"",       "line\nfeed",    "carriage\rreturn", "crlf\r\nend",
    "naïve ✓ 中文", "",                 "  padded  ",    "\"",               "trailing\n",
    "007",          "true",             "{\"not\":1}",
};

TEST_F(CopyTest, EveryFormatRoundTripsLegacyRowsWithTheirPksAndDocumentBytes) {
  run("CREATE TABLE src (pk TEXT PRIMARY KEY)");
  // Documents as the system writes them (compact, keys sorted), since the
  // JSON forms write documents anew; pks without white space at their
  // ends, which the CSV reader trims.
  std::vector<std::string> pks = {"plain", "a,b", "q\"uote", "multi\nline", "in\rside",
                                  "naïve ✓", "a/b"};
  for (std::size_t i = 0; i < kAwkwardTexts.size(); ++i) {
    const std::string doc = "{\"n\":" + std::to_string(i) + ",\"s\":" +
                            util::write_json(util::Json(kAwkwardTexts[i]), util::JsonLayout::Compact,
                                             util::KeyOrder::Sorted) +
                            "}";
    const std::string pk = i < pks.size() ? pks[i] : "k" + std::to_string(i);
    run("INSERT INTO src (pk, doc) VALUES (" + sql_text(pk) + ", " + sql_text(doc) + ")");
  }
  run("INSERT INTO src (pk, doc) VALUES ('bare', '\"text, \\\\\"quoted\\\\\"\"')");
  run("INSERT INTO src (pk, doc) VALUES ('number', '2.5')");
  run("INSERT INTO src (pk, doc) VALUES ('list', '[1,null,true,\"x\"]')");
  const CopyRows source = rows_of("src");
  ASSERT_EQ(source.size(), kAwkwardTexts.size() + 3);

  for (const std::string format : {"csv", "json", "ndjson"}) {
    const std::string path = file("legacy." + format);
    const std::string dest = "dest_" + format;
    run("COPY src TO " + sql_text(path) + " WITH FORMAT " + format);
    run("CREATE TABLE " + dest + " (pk TEXT PRIMARY KEY)");
    const SqlResult imported = run("COPY " + dest + " FROM " + sql_text(path) + " WITH FORMAT " + format);
    EXPECT_EQ(imported.as<SqlResult::Affected>().rows_affected, source.size()) << format;
    EXPECT_EQ(rows_of(dest), source) << format << " file:\n" << read_copied(path);
  }
}

TEST_F(CopyTest, EveryFormatRoundTripsTypedRowsWithTheirPksAndDocumentBytes) {
  const std::string columns = "(id INTEGER PRIMARY KEY, name TEXT, note TEXT, score REAL, ok BOOLEAN)";
  run("CREATE TABLE src " + columns);
  for (std::size_t i = 0; i < kAwkwardTexts.size(); ++i) {
    const std::string note = i % 3 == 0 ? "NULL" : sql_text(kAwkwardTexts[kAwkwardTexts.size() - 1 - i]);
    run("INSERT INTO src (id, name, note, score, ok) VALUES (" + std::to_string(i * 10) + ", " +
        sql_text(kAwkwardTexts[i]) + ", " + note + ", " + (i % 2 ? "2.5" : "-3") + ", " +
        (i % 2 ? "true" : "false") + ")");
  }
  const CopyRows source = rows_of("src");
  ASSERT_EQ(source.size(), kAwkwardTexts.size());
  ASSERT_EQ(source[0].second, "{\"id\":0.0,\"name\":\"a,b\",\"note\":null,\"ok\":false,\"score\":-3.0}");

  for (const std::string format : {"csv", "json", "ndjson"}) {
    const std::string path = file("typed." + format);
    const std::string dest = "dest_" + format;
    run("COPY src TO " + sql_text(path) + " WITH FORMAT " + format);
    run("CREATE TABLE " + dest + " " + columns);
    run("COPY " + dest + " FROM " + sql_text(path) + " WITH FORMAT " + format);
    EXPECT_EQ(rows_of(dest), source) << format << " file:\n" << read_copied(path);
  }
}

// A JSON export of a deeply nested document grows with the document, not
// with its depth times its size, and reads back as the same rows.
TEST_F(CopyTest, JsonExportOfADeeplyNestedDocumentGrowsWithItsSize) {
  run("CREATE TABLE legacy (pk TEXT PRIMARY KEY)");
  run("CREATE TABLE typed (pk TEXT PRIMARY KEY, d TEXT)");
  for (const std::size_t depth : {4000, 8000, 100000}) {
    const std::string doc = R"({"d":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    for (const bool legacy : {true, false}) {
      const std::string table = legacy ? "legacy" : "typed";
      SCOPED_TRACE(table + " " + std::to_string(depth));
      put(table, "deep", doc);
      const std::string path = file(table + ".json");
      run("COPY " + table + " TO " + sql_text(path) + " WITH FORMAT json");
      const std::string written = read_copied(path);
      // The indented levels above the compact ones cost the same for every
      // deep row, however deep.
      ASSERT_LE(written.size(), 2 * doc.size() + 512 * 1024);
      std::string rows;
      ASSERT_TRUE(util::append_canonical_json(written, rows, util::JsonBounds::Grammar));
      EXPECT_EQ(rows, legacy ? R"([{"doc":)" + doc + R"(,"pk":"deep"}])" : "[" + doc + "]");
    }
  }
}

// `levels` levels around `inner`: objects {"a": inner, "b": level} and
// arrays [inner, "s"] in turn, an object outermost.
util::Json nested_levels(std::size_t levels, util::Json inner) {
  for (std::size_t level = 1; level <= levels; ++level) {
    if ((levels - level) % 2 == 0) {
      inner = util::Json::object({{"a", std::move(inner)}, {"b", level}});
    } else {
      inner = util::Json::array({std::move(inner), "s"});
    }
  }
  return inner;
}

// A JSON export lays out every document as deep as SQL reads stored
// documents as the JSON writer lays out its DOM, a line per member at every
// level, in both layouts; a deeper document has its levels below that
// written compactly.
TEST_F(CopyTest, JsonExportIndentsDocumentsAsDeepAsSqlReadsThemAndDeeperLevelsCompactly) {
  struct Case {
    std::string pk;
    std::size_t levels;  // around the tail
    std::string tail;    // compact, keys in order
    bool indented_whole;
  };
  const std::vector<Case> cases = {
      {"a_plain", 1, "[1,{}]", true},
      {"b_past_the_document_reader", util::kJsonMaxDepth, "[1]", true},
      {"c_deepest", kMaxRowJsonDepth - 1, "[1,2]", true},
      {"d_one_more", kMaxRowJsonDepth, "[1,2]", false},
      {"e_deeper", kMaxRowJsonDepth, R"({"k":[1,{"m":"x:,{["}],"n":{}})", false},
  };
  for (const bool legacy : {true, false}) {
    const std::string table = legacy ? "legacy" : "typed";
    SCOPED_TRACE(table);
    run("CREATE TABLE " + table +
        (legacy ? " (pk TEXT PRIMARY KEY)" : " (pk TEXT PRIMARY KEY, a TEXT, b INTEGER)"));
    util::Json expected_rows = util::Json::array();
    for (const Case& c : cases) {
      const util::Json tail = *util::parse_json(c.tail, util::DuplicateKeys::Reject);
      const std::string stored = util::write_json(nested_levels(c.levels, tail),
                                                  util::JsonLayout::Compact, util::KeyOrder::Sorted);
      // Indented whole exactly when SQL reads the document as a DOM.
      ASSERT_EQ(parse_row_json(stored).has_value(), c.indented_whole) << c.pk;
      put(table, c.pk, stored);
      // A compact tail stands in the expected rows as a placeholder string.
      const util::Json doc =
          nested_levels(c.levels, c.indented_whole ? tail : util::Json("@" + c.pk));
      expected_rows.push_back(legacy ? util::Json::object({{"doc", doc}, {"pk", c.pk}}) : doc);
    }
    // The writer's layout of the rows, with each compact tail in its place.
    std::string expected =
        util::write_json(expected_rows, util::JsonLayout::Pretty, util::KeyOrder::Sorted);
    for (const Case& c : cases) {
      if (c.indented_whole) continue;
      const std::string placeholder = "\"@" + c.pk + "\"";
      expected.replace(expected.find(placeholder), placeholder.size(), c.tail);
    }
    const std::string path = file(table + ".json");
    run("COPY " + table + " TO " + sql_text(path) + " WITH FORMAT json");
    const std::string written = read_copied(path);
    const auto differ =
        std::mismatch(written.begin(), written.end(), expected.begin(), expected.end());
    EXPECT_TRUE(written == expected)
        << "first difference at byte " << differ.first - written.begin() << " of "
        << written.size() << ", expected " << expected.size();
  }
}

TEST_F(CopyTest, CopyFromInsideATransactionStagesEveryRowAndReportsNoTimestamp) {
  write_all(file("rows.csv"), "pk,doc\na,1\nb,2\n");
  run("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  run("BEGIN");
  const auto imported = run("COPY t FROM " + sql_text(file("rows.csv"))).as<SqlResult::Affected>();
  EXPECT_EQ(imported.commit_ts, std::nullopt);
  EXPECT_EQ(imported.rows_affected, 2u);
  EXPECT_EQ(session_.staged.size(), 2u);
  EXPECT_EQ(rows_of("t"), (CopyRows{{"a", "1"}, {"b", "2"}}));
  const auto committed = run("COMMIT").as<SqlResult::Affected>();
  EXPECT_TRUE(committed.commit_ts.has_value());
  EXPECT_EQ(rows_of("t"), (CopyRows{{"a", "1"}, {"b", "2"}}));
}

TEST_F(CopyTest, FileReadsRefuseAFifoInsteadOfWaitingForAWriter) {
  const std::string fifo = file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  run("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  const struct {
    std::string sql;
    std::string error;
  } cases[] = {
      {"COPY t FROM " + sql_text(fifo), "io error: not a regular file"},
      {"COPY t FROM " + sql_text(fifo) + " WITH FORMAT ndjson", "io error: not a regular file"},
      {"SELECT * FROM read_csv(" + sql_text(fifo) + ")",
       "sql execution error: failed to read file '" + fifo + "': not a regular file"},
      {"SELECT * FROM read_json(" + sql_text(fifo) + ")",
       "sql execution error: failed to read file '" + fifo + "': not a regular file"},
  };
  for (const auto& c : cases) {
    auto answer = std::async(std::launch::async, [&] { return run_error(c.sql); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      auto writer = util::File::open_append(fifo);  // lets the blocked reader go on
      ADD_FAILURE() << c.sql << " waited for a writer";
    }
    EXPECT_EQ(answer.get(), c.error) << c.sql;
  }
  // Nor is a FIFO replaced by a file, or written to.
  EXPECT_EQ(run_error("COPY t TO " + sql_text(fifo)),
            "io error: replace " + util::real_path(fifo).value() + ": not a regular file");
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(CopyTest, CopyToRefusesLinksIntoTheDatabaseDirectoryAndFollowsOthers) {
  run("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  run("INSERT INTO t (pk, doc) VALUES ('a', '1')");
  const std::string manifest = db_dir() + "/MANIFEST.json";
  const std::string manifest_before = read_copied(manifest);
  ASSERT_EQ(::symlink(manifest.c_str(), file("manifest-link").c_str()), 0);
  ASSERT_EQ(::symlink(db_dir().c_str(), file("db-link").c_str()), 0);
  ASSERT_EQ(::symlink(file("real.csv").c_str(), file("out-link").c_str()), 0);
  write_all(file("real.csv"), "old");

  for (const std::string& path : {file("manifest-link"), file("db-link/new.csv"), file("db-link")}) {
    EXPECT_EQ(run_error("COPY t TO " + sql_text(path)),
              "sql execution error: COPY TO cannot write inside the database directory: " + path);
  }
  EXPECT_EQ(read_copied(manifest), manifest_before);
  EXPECT_FALSE(std::filesystem::exists(db_dir() + "/new.csv"));

  // A link elsewhere is followed: its target is replaced, the link stays.
  run("COPY t TO " + sql_text(file("out-link")));
  EXPECT_TRUE(std::filesystem::is_symlink(file("out-link")));
  EXPECT_EQ(read_copied(file("real.csv")), "pk,doc\na,1\n");
}

TEST_F(CopyTest, AFailedCopyToLeavesTheOldFileWhole) {
  run("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  run("INSERT INTO t (pk, doc) VALUES ('a', '1')");
  const std::string path = file("out.csv");
  run("COPY t TO " + sql_text(path));
  const std::string before = read_copied(path);
  for (int i = 0; i < 50; ++i) {
    run("INSERT INTO t (pk, doc) VALUES ('row" + std::to_string(i) + "', '\"a longer document\"')");
  }

  // The export fails part-way through its write.
  auto result = [&] {
    FileSizeLimit limit(64);
    return execute_stmt(*db_, session_, *parse_sql("COPY t TO " + sql_text(path)));
  }();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_copied(path), before);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.root())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"db", "out.csv"}));
}

TEST_F(CopyTest, CopyToKeepsThePermissionsAndOwnerOfTheFileItReplaces) {
  run("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  run("INSERT INTO t (pk, doc) VALUES ('a', '1')");
  const auto stat_of = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  };
  for (const ::mode_t mode : {0600, 0640, 0604, 0755, 0400}) {
    const std::string path = file("private.csv");
    write_all(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    run("COPY t TO " + sql_text(path));
    EXPECT_EQ(read_copied(path), "pk,doc\na,1\n");
    EXPECT_EQ(stat_of(path).st_mode & 07777, mode) << std::oct << mode;
  }
  // Through a link, the target's mode.
  write_all(file("target.csv"), "old");
  ASSERT_EQ(::chmod(file("target.csv").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file("target.csv").c_str(), file("link.csv").c_str()), 0);
  run("COPY t TO " + sql_text(file("link.csv")));
  EXPECT_EQ(stat_of(file("target.csv")).st_mode & 07777, 0600u);
  // Set-id bits do not carry over.
  write_all(file("setid.csv"), "old");
  ASSERT_EQ(::chmod(file("setid.csv").c_str(), 06750), 0);
  run("COPY t TO " + sql_text(file("setid.csv")));
  EXPECT_EQ(stat_of(file("setid.csv")).st_mode & 07777, 0750u);
  // A new file gets the usual mode.
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  run("COPY t TO " + sql_text(file("new.csv")));
  EXPECT_EQ(stat_of(file("new.csv")).st_mode & 07777, 0666 & ~mask);
  // The owner and group stay where the process may set them.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file("private.csv").c_str(), 4321, 8765), 0);
    run("COPY t TO " + sql_text(file("private.csv")));
    const struct stat st = stat_of(file("private.csv"));
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
}

TEST_F(CopyTest, FilesThatAreNotUtf8AreRefusedBeforeAnyRowIsWritten) {
  write_all(file("latin1.csv"), "pk,doc\na,1\nb,\"caf\xe9\"\n");
  run("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  EXPECT_EQ(run_error("COPY t FROM " + sql_text(file("latin1.csv"))),
            "io error: stream did not contain valid UTF-8");
  EXPECT_EQ(rows_of("t"), CopyRows{});
  EXPECT_EQ(run_error("SELECT * FROM read_csv(" + sql_text(file("latin1.csv")) + ")"),
            "sql execution error: failed to read file '" + file("latin1.csv") +
                "': stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace nimbrook::sql
