#include "sql/exec/sql_result.h"

#include "util/json_writer.h"
#include "util/utf8.h"

namespace nimbrook::sql {

std::string json_string_row(std::string_view raw) {
  std::string out;
  util::append_json_string(out, util::decode_utf8_lossy(raw));
  return out;
}

}  // namespace nimbrook::sql
