// Runs the SQL script files in tests/sql/scripts/*.sqltest. Each file gets a
// fresh database in a temporary directory and is one test case named after
// the file. A file is a sequence of blocks separated by blank lines:
//
//   # a comment line (anywhere outside a block)
//   sql
//   <SQL text, one or more lines, handed whole to execute_sql>
//   ----
//   <expected result>
//
//   key <raw key>
//   ----
//   <the stored value, as one line>  |  (absent)  |  (empty)
//
//   put <raw key>
//   <the value to store, one or more lines joined by line feeds>
//   ----
//   ok
//
// The expected result of a `sql` block is one of:
//   affected <rows_affected> <ts|-> <message>
//       an Affected result; `ts` when a commit timestamp is reported, `-`
//       when it is absent; the message runs to the end of the line.
//   rows
//   <one line per row, in order; no lines for an empty list>
//   report
//   <the report text, line by line; an empty line is written <blank>>
//   error <the error's display text, e.g. "sql execution error: ...">
//
// A `key` block reads the key with Database::get at the latest state:
// "(absent)" when nothing is stored, "(empty)" for a tombstone. A `put`
// block writes the value under the key with Database::put, valid at every
// time (records SQL cannot write, such as the AI records); it expects "ok"
// or "error <display text>".
//
// Files for COPY and the table functions live in a scratch directory of
// the test:
//   file <name>
//   <the file's lines; each is written followed by a line feed>
//   ----
//   (nothing: the block ends at the next blank line)
//
//   read <name>
//   ----
//   <the file's lines>  |  (absent)
// `read` shows a file that does not end with a line feed with a last line
// "(no line feed at end)". In SQL texts, `put` values, expected lines and
// names, $DIR stands for the scratch directory, $DB for the database
// directory and $NUL for one zero byte (which a script file cannot show).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/database.h"
#include "sql/exec/executor.h"
#include "test_dir.h"

namespace nimbrook::sql {
namespace {

struct Block {
  int line = 0;                    // where the block starts
  std::string header;              // "sql" or "key <raw key>"
  std::vector<std::string> body;   // SQL lines
  std::vector<std::string> expected;
};

std::vector<Block> parse_script(const std::string& path) {
  std::ifstream in(path);
  std::vector<Block> blocks;
  std::string line;
  int number = 0;
  enum class State { Between, Body, Expected } state = State::Between;
  while (std::getline(in, line)) {
    ++number;
    switch (state) {
      case State::Between:
        if (line.empty() || line.starts_with("#")) break;
        blocks.push_back(Block{number, line, {}, {}});
        state = State::Body;
        break;
      case State::Body:
        if (line == "----") state = State::Expected;
        else blocks.back().body.push_back(line);
        break;
      case State::Expected:
        if (line.empty()) state = State::Between;
        else blocks.back().expected.push_back(line);
        break;
    }
  }
  return blocks;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

// The result in the script's notation, so that it compares line by line.
std::vector<std::string> script_lines(const Result<SqlResult>& result) {
  if (!result) return {"error " + result.error().to_string()};
  if (const auto* a = result->get_if<SqlResult::Affected>()) {
    return {"affected " + std::to_string(a->rows_affected) + (a->commit_ts ? " ts " : " - ") +
            a->message};
  }
  if (const auto* r = result->get_if<SqlResult::Rows>()) {
    std::vector<std::string> lines = {"rows"};
    lines.insert(lines.end(), r->rows.begin(), r->rows.end());
    return lines;
  }
  std::vector<std::string> lines = {"report"};
  std::istringstream text(result->as<SqlResult::Report>().text);
  // A blank line would end the expected block.
  for (std::string line; std::getline(text, line);) lines.push_back(line.empty() ? "<blank>" : line);
  return lines;
}

std::vector<std::string> read_key(engine::Database& db, const std::string& key) {
  auto value = db.get(engine::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  if (!value) return {"error " + value.error().to_string()};
  if (!*value) return {"(absent)"};
  if ((*value)->empty()) return {"(empty)"};
  return {std::string((*value)->begin(), (*value)->end())};
}

// Every $DIR and $DB in `text` replaced by the scratch and database
// directories, and every $NUL by a zero byte.
std::string expand(std::string text, const std::string& dir, const std::string& db) {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"$DIR", dir},
                                    {"$DB", db},
                                    {"$NUL", std::string(1, '\0')}}) {
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

void write_text_file(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
}

std::vector<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"(absent)"};
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    if (feed == std::string::npos) {
      lines.push_back(text.substr(pos));
      lines.push_back("(no line feed at end)");
      break;
    }
    lines.push_back(text.substr(pos, feed - pos));
    pos = feed + 1;
  }
  return lines;
}

std::vector<std::string> put_key(engine::Database& db, const std::string& key,
                                 const std::string& value) {
  auto ts = db.put(engine::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                   engine::Bytes(value.begin(), value.end()), 0, UINT64_MAX);
  if (!ts) return {"error " + ts.error().to_string()};
  return {"ok"};
}

std::vector<std::string> script_files() {
  std::vector<std::string> files;
  const std::filesystem::path dir = std::filesystem::path(NIMBROOK_SOURCE_DIR) / "tests/sql/scripts";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".sqltest") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class SqlScript : public ::testing::TestWithParam<std::string> {};

TEST_P(SqlScript, EveryBlockGivesItsExpectedResult) {
  const std::string& path = GetParam();
  const std::vector<Block> blocks = parse_script(path);
  ASSERT_FALSE(blocks.empty()) << path << " holds no blocks";
  TestDir dir;
  const std::string files = dir.path("files");
  std::filesystem::create_directory(files);
  const std::string db_dir = dir.path("db");
  Config config;
  config.shard_count = 2;
  auto db = engine::Database::open(db_dir, config);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  for (const Block& block : blocks) {
    std::vector<std::string> actual;
    std::string what;
    std::vector<std::string> expected;
    for (const std::string& line : block.expected) expected.push_back(expand(line, files, db_dir));
    if (block.header == "sql") {
      what = expand(join_lines(block.body), files, db_dir);
      actual = script_lines(execute_sql(**db, what));
    } else if (block.header.starts_with("key ")) {
      what = block.header;
      actual = read_key(**db, block.header.substr(4));
    } else if (block.header.starts_with("file ")) {
      what = block.header;
      write_text_file(files + "/" + expand(block.header.substr(5), files, db_dir), block.body);
    } else if (block.header.starts_with("read ")) {
      what = block.header;
      actual = read_text_file(files + "/" + expand(block.header.substr(5), files, db_dir));
    } else if (block.header.starts_with("put ")) {
      what = block.header;
      actual = put_key(**db, block.header.substr(4), expand(join_lines(block.body), files, db_dir));
    } else {
      ADD_FAILURE() << path << ":" << block.line << ": unknown block header: " << block.header;
      continue;
    }
    EXPECT_EQ(join_lines(actual), join_lines(expected))
        << path << ":" << block.line << "\n" << what;
  }
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = std::filesystem::path(info.param).stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Scripts, SqlScript, ::testing::ValuesIn(script_files()), test_name);

}  // namespace
}  // namespace nimbrook::sql
