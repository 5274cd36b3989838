#include "ai/schema_context.h"

#include <optional>
#include <vector>

#include "sql/exec/executor.h"
#include "sql/exec/session.h"
#include "util/json_reader.h"
#include "util/utf8.h"

namespace nimbrook::ai {

namespace {

// A SHOW TABLES row names its table either as an object {"table": name} or
// as the bare name; rows that are neither are skipped. Rows marked as plain
// text are names as they stand.
std::optional<std::string> table_name_of_row(const std::string& row, bool raw_text) {
  if (auto json = raw_text ? Result<util::Json>(fail(NimbrookError::json("plain text")))
                           : util::parse_json(row, util::DuplicateKeys::KeepLast);
      json) {
    if (json->is_object()) {
      auto it = json->find("table");
      if (it != json->end() && it->is_string()) return it->get<std::string>();
    }
  }
  if (util::is_valid_utf8(row)) return row;
  return std::nullopt;
}

}  // namespace

Result<std::string> gather_schema_context(engine::Database& db) {
  const sql::SqlResult tables = NB_TRY(sql::execute_sql(db, "SHOW TABLES"));
  std::vector<std::string> names;
  if (const auto* rows = tables.get_if<sql::SqlResult::Rows>()) {
    for (const std::string& row : rows->rows) {
      if (auto name = table_name_of_row(row, rows->raw_text)) names.push_back(std::move(*name));
    }
  }

  std::string text;
  for (const std::string& name : names) {
    sql::SqlSession session;
    auto described =
        sql::execute_stmt(db, session, sql::Statement(sql::Statement::Describe{name}));
    if (!described) continue;
    text += "Table: " + name + "\n";
    if (const auto* rows = described->get_if<sql::SqlResult::Rows>()) {
      for (const std::string& row : rows->rows) {
        if (util::is_valid_utf8(row)) text += "  " + row + "\n";
      }
    }
  }
  if (text.empty()) text = "(no tables exist yet)\n";
  return text;
}

}  // namespace nimbrook::ai
