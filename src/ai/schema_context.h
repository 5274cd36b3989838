// The schema description a language model reads before it writes SQL:
// every table SHOW TABLES lists, with the column lines DESCRIBE gives.
#pragma once

#include <string>

#include "engine/database.h"
#include "error.h"

namespace nimbrook::ai {

// For each table in SHOW TABLES order: "Table: <name>\n", then two spaces,
// the DESCRIBE row and "\n" for each row that is valid UTF-8. A table whose
// DESCRIBE fails is left out silently. With nothing listed the text is
// "(no tables exist yet)\n". Fails only when SHOW TABLES fails.
//
// DESCRIBE runs as a parsed statement, never as SQL text built from a stored
// name, so a catalog key holding SQL syntax cannot run a second statement.
[[nodiscard]] Result<std::string> gather_schema_context(engine::Database& db);

}  // namespace nimbrook::ai
