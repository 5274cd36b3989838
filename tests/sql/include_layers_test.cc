// The layers of src/sql, bottom first, as its READMEs describe them: every
// `#include "sql/..."` of a file under src/sql names a file of its own layer
// or of a layer below. A new file goes into the layer it belongs to here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace nimbrook::sql {
namespace {

struct Layer {
  std::string name;
  std::vector<std::string> members;  // folders ("sql/parser/") or file stems
};

const std::vector<Layer>& layers() {
  static const std::vector<Layer> kLayers = {
      {"parser", {"sql/parser/"}},
      {"planner", {"sql/planner/"}},
      {"eval", {"sql/eval/"}},
      {"exec records",
       {"sql/exec/sql_result", "sql/exec/keyspace", "sql/exec/catalog", "sql/exec/csv",
        "sql/exec/staged_writes", "sql/exec/question_answerer", "sql/exec/nested_statement",
        "sql/exec/object_members"}},
      {"exec session", {"sql/exec/session"}},
      {"exec row helpers",
       {"sql/exec/facet_memo", "sql/exec/fts_upkeep", "sql/exec/ts_upkeep", "sql/exec/row_import",
        "sql/exec/typed_cells", "sql/exec/display_name"}},
      {"exec select stages",
       {"sql/exec/select_projection", "sql/exec/order_keys", "sql/exec/aggregate",
        "sql/exec/aggregate_expr", "sql/exec/gapfill", "sql/exec/grouped_select",
        "sql/exec/window_select", "sql/exec/joined_row", "sql/exec/join_strategies",
        "sql/exec/join_select", "sql/exec/select_target", "sql/exec/table_function",
        "sql/exec/ai_readouts"}},
      {"exec select pipeline", {"sql/exec/select_pipeline"}},
      {"exec statement handlers",
       {"sql/exec/statements", "sql/exec/transaction_statements", "sql/exec/schema_statements",
        "sql/exec/schema_drop_statements", "sql/exec/insert_statements",
        "sql/exec/write_statements", "sql/exec/copy", "sql/exec/copy_to", "sql/exec/copy_from",
        "sql/exec/create_table_as", "sql/exec/analyze", "sql/exec/ask_statement",
        "sql/exec/explain", "sql/exec/set_op"}},
      {"exec dispatcher", {"sql/exec/executor"}},
  };
  return kLayers;
}

// The layer of a path relative to src/ ("sql/exec/copy_to.cc"), by its
// folder or by its stem.
std::optional<std::size_t> layer_of(const std::string& path) {
  const std::string stem = path.substr(0, path.rfind('.'));
  for (std::size_t i = 0; i < layers().size(); ++i) {
    for (const std::string& member : layers()[i].members) {
      if (member.ends_with('/') ? path.starts_with(member) : stem == member) return i;
    }
  }
  return std::nullopt;
}

TEST(IncludeLayers, NoFileUnderSrcSqlIncludesAFileOfAHigherLayer) {
  const std::filesystem::path src = std::filesystem::path(NIMBROOK_SOURCE_DIR) / "src";
  const std::regex include_line(R"(^\s*#\s*include\s*"(sql/[^"]+)\")");
  int checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src / "sql")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    const std::string path = std::filesystem::relative(entry.path(), src).generic_string();
    const std::optional<std::size_t> from = layer_of(path);
    ASSERT_TRUE(from.has_value()) << path << " belongs to no layer of " << __FILE__;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const std::optional<std::size_t> to = layer_of(m[1].str());
      ASSERT_TRUE(to.has_value()) << path << " includes " << m[1] << ", which belongs to no layer";
      EXPECT_LE(*to, *from) << path << " (" << layers()[*from].name << ") includes " << m[1]
                            << " (" << layers()[*to].name << ")";
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);  // the walk really read the sources
}

}  // namespace
}  // namespace nimbrook::sql
