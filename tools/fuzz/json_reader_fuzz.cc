// Fuzzes the JSON reader and writer. For every duplicate-key mode: whatever
// the reader accepts must write back (compact and pretty) into text that
// reads as the same document, and must convert to a SQL value whose text is
// valid UTF-8. Reading by the grammar alone must give the reader's canonical
// text for whatever the reader takes, and for the rest a canonical text that
// is valid UTF-8, canonical again, and the same after the writer lays it
// out pretty. Any violation traps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/eval/sql_json.h"
#include "util/json_reader.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace {

using nimbrook::util::DuplicateKeys;
using nimbrook::util::Json;
using nimbrook::util::JsonLayout;
using nimbrook::util::KeyOrder;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void round_trip(const Json& doc, DuplicateKeys mode, JsonLayout layout) {
  const std::string text = nimbrook::util::write_json(doc, layout, KeyOrder::Insertion);
  check(nimbrook::util::is_valid_utf8(text));
  auto again = nimbrook::util::parse_json(text, mode);
  check(again.has_value());
  check(*again == doc);
  // Sorted keys: the same document up to member order; writing it twice
  // gives the same text.
  const std::string sorted = nimbrook::util::write_json(doc, JsonLayout::Compact, KeyOrder::Sorted);
  auto sorted_again = nimbrook::util::parse_json(sorted, mode);
  check(sorted_again.has_value());
  check(nimbrook::util::write_json(*sorted_again, JsonLayout::Compact, KeyOrder::Sorted) == sorted);
}

void check_grammar(std::string_view text) {
  using nimbrook::util::JsonBounds;
  std::string canonical;
  const bool taken = nimbrook::util::append_canonical_json(text, canonical, JsonBounds::Grammar);
  check(taken == nimbrook::util::is_json_text(text));
  auto by_reader = nimbrook::util::parse_json(text, DuplicateKeys::KeepLast);
  if (by_reader) {
    check(taken);
    check(canonical == nimbrook::util::write_json(*by_reader, JsonLayout::Compact, KeyOrder::Sorted));
  }
  if (!taken) return;
  check(nimbrook::util::is_valid_utf8(canonical));
  std::string again;
  check(nimbrook::util::append_canonical_json(canonical, again, JsonBounds::Grammar));
  check(again == canonical);
  nimbrook::util::JsonWriter pretty(JsonLayout::Pretty);
  pretty.json_text(canonical);
  again.clear();
  check(nimbrook::util::append_canonical_json(pretty.text(), again, JsonBounds::Grammar));
  check(again == canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_grammar(text);
  for (DuplicateKeys mode : {DuplicateKeys::Reject, DuplicateKeys::KeepLast, DuplicateKeys::KeepAll}) {
    auto doc = nimbrook::util::parse_json(text, mode);
    if (!doc) continue;
    round_trip(*doc, mode, JsonLayout::Compact);
    round_trip(*doc, mode, JsonLayout::Pretty);
    const nimbrook::sql::SqlValue v = nimbrook::sql::json_value_to_sql(*doc);
    if (v.is_text()) check(nimbrook::util::is_valid_utf8(v.as_text()));
  }
  return 0;
}
