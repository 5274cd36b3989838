/*
 * Builds posting lists and the index text of a row. merge_posting first checks whether the stored
 * list is byte for byte what encode_posting_list writes; if it is, the quoted pk is appended as
 * text, and if not, the list is decoded and encoded again. fts_index_text uses the parsed document
 * when the reader accepts it, and otherwise reads the document by grammar through its canonical
 * text.
 */
#include "facet/fts.h"

#include <algorithm>
#include <optional>

#include "util/json_record.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace nimbrook::facet::fts {

using util::Json;

namespace {

// Only A to Z are lowered, by adding 32, so "DoC" matches while any non-ASCII byte never does.
bool is_doc_column(std::string_view name) {
  if (name.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return lower(name[0]) == 'd' && lower(name[1]) == 'o' && lower(name[2]) == 'c';
}

// Appends the scalar texts of one value given as its canonical text
// (util::append_canonical_json), whose members stand in key order and whose
// numbers are written as the writer writes them: in text order, these are
// what collect_json_strings gives for the parsed value. A walk_json handler.
class CanonicalScalarTexts {
 public:
  explicit CanonicalScalarTexts(std::vector<std::string>& out) : out_(out) {}

  // Null adds no text, as in collect_json_strings; every handler returns true, so the walk never
  // stops early.
  bool null() { return true; }
  bool boolean(bool v) {
    out_.emplace_back(v ? "true" : "false");
    return true;
  }
  bool number(const util::JsonNumberToken& n) {
    // The token text is kept as the canonical form writes it, so a number beyond a double's range
    // still gives its digits.
    out_.emplace_back(n.text);
    return true;
  }
  bool string(const util::JsonStringToken& s) {
    out_.push_back(util::decode_json_string(s));
    return true;
  }
  bool begin_object() { return true; }
  bool key(const util::JsonStringToken&) { return true; }
  bool end_object() { return true; }
  bool begin_array() { return true; }
  bool end_array() { return true; }

 private:
  std::vector<std::string>& out_;
};

// The texts of fts_index_text for a document that the JSON reader refuses
// only for bounds of its own, read by the grammar: a number beyond a
// double's range gives its text as written, a lone surrogate U+FFFD in a
// string. Containers are walked in a loop, however deep.
void collect_texts_by_grammar(std::string_view document, const std::vector<std::string>& columns,
                              std::vector<std::string>& texts) {
  std::string canonical;
  util::append_canonical_json(document, canonical, util::JsonBounds::Grammar);
  CanonicalScalarTexts collect(texts);
  for (const std::string& column : columns) {
    if (is_doc_column(column)) {
      util::walk_json(canonical, collect, util::JsonBounds::Grammar);
      continue;
    }
    // Keys keep a lone surrogate, so that no column name matches one.
    bool is_object = false;
    // Each member whose key decodes to exactly the column name has its value walked, with its
    // scalars appended in text order.
    util::scan_object_members(
        canonical, is_object,
        [&](const util::JsonStringToken& key, std::string_view value) {
          if (util::decode_json_string(key, util::LoneSurrogates::Keep) == column) {
            util::walk_json(value, collect, util::JsonBounds::Grammar);
          }
        },
        util::JsonBounds::Grammar);
  }
}

}  // namespace

// For example, table "t" and stem "run" give "__fts/t/run"; neither part is escaped.
std::string posting_key(std::string_view table, std::string_view stem) {
  std::string key = "__fts/";
  key.append(table).push_back('/');
  key.append(stem);
  return key;
}

std::string encode_posting_list(const std::vector<std::string>& pks) {
  util::JsonWriter w;
  w.strings(pks);
  return w.take();
}

Result<std::vector<std::string>> decode_posting_list(std::string_view bytes) {
  // Any reader error becomes SqlExecution, keeping only its detail text.
  auto as_execution = [](const NimbrookError& e) { return NimbrookError::sql_execution(e.detail()); };
  auto parsed = util::parse_json(bytes, util::DuplicateKeys::KeepLast);
  if (!parsed) return fail(as_execution(parsed.error()));
  if (!parsed->is_array()) {
    return fail(as_execution(util::json_type_error(*parsed, "a sequence")));
  }
  std::vector<std::string> pks;
  for (const Json& element : parsed->get_ref<const Json::array_t&>()) {
    if (!element.is_string()) {
      return fail(as_execution(util::json_type_error(element, "a string")));
    }
    pks.push_back(element.get<std::string>());
  }
  return pks;
}

// Takes only the shape '[', then quoted canonical strings joined by commas, then ']', with nothing
// left after it. For example, ["a1","b7"] gives a1 and b7, "[]" gives an empty list, and ["a1",]
// gives none.
std::optional<std::vector<std::string_view>> canonical_posting_elements(std::string_view list) {
  std::vector<std::string_view> elements;
  util::JsonScanner scan(list);
  if (!scan.consume('[')) return std::nullopt;
  if (!scan.consume(']')) {
    while (true) {
      util::JsonStringToken token;
      // A string that is not canonical sends the whole list down the decoding path, so one pk is
      // never spelled two ways as two elements.
      if (scan.peek() != '"' || !scan.string(token) || !util::is_canonical_string_token(token)) {
        return std::nullopt;
      }
      elements.push_back(token.raw);
      if (scan.consume(']')) break;
      if (!scan.consume(',')) return std::nullopt;
    }
  }
  if (scan.pos() != list.size()) return std::nullopt;
  return elements;
}

std::string posting_element(std::string_view pk) {
  std::string quoted;
  util::append_json_string(quoted, pk);
  // append_json_string writes the quotes too, and they are cut off here: pk a"b gives the element
  // a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

bool is_canonical_posting_element(std::string_view element) {
  std::string list = "[\"";
  list.append(element);
  list += "\"]";
  return canonical_posting_elements(list).has_value();
}

std::string append_posting_element(std::string_view list, std::string_view element) {
  std::string merged;
  merged.reserve(list.size() + element.size() + 3);
  // Drops the final ']' and adds a comma only when the list has elements: "[]" becomes ["x"] and
  // ["a"] becomes ["a","x"]. The reserve covers the quotes, comma and bracket less the dropped
  // one.
  merged.append(list, 0, list.size() - 1);
  if (list.size() > 2) merged.push_back(',');
  merged.push_back('"');
  merged.append(element);
  merged += "\"]";
  return merged;
}

std::string merge_posting(std::string_view existing, std::string_view pk) {
  if (!existing.empty()) {
    // A list stored as encode_posting_list writes it is extended as it
    // stands: decoding and encoding it again would give the same bytes.
    if (const auto elements = canonical_posting_elements(existing)) {
      const std::string element = posting_element(pk);
      // Element text is compared, which for canonical lists equals comparing pks, so a pk already
      // present returns the list unchanged.
      if (std::find(elements->begin(), elements->end(), element) != elements->end()) {
        return std::string(existing);
      }
      return append_posting_element(existing, element);
    }
  }
  // Empty bytes and lists not in written form, damaged ones included, are handled here.
  return merge_posting_by_decoding(existing, pk);
}

std::string merge_posting_by_decoding(std::string_view existing, std::string_view pk) {
  std::vector<std::string> pks;
  if (!existing.empty()) {
    auto decoded = decode_posting_list(existing);
    // A damaged list is replaced by one that starts afresh with this pk.
    if (decoded) pks = std::move(*decoded);
  }
  // A linear search keeps each pk once and puts new pks at the end, keeping first-indexing order.
  if (std::find(pks.begin(), pks.end(), pk) == pks.end()) pks.emplace_back(pk);
  return encode_posting_list(pks);
}

void collect_json_strings(const Json& value, std::vector<std::string>& out) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      return;
    case Json::value_t::boolean:
      out.emplace_back(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // A number's text is what util::write_json writes for it, not the spelling in the input.
      out.push_back(util::write_json(value, util::JsonLayout::Compact, util::KeyOrder::Sorted));
      return;
    case Json::value_t::string:
      out.push_back(value.get<std::string>());
      return;
    case Json::value_t::array:
      for (const Json& element : value) collect_json_strings(element, out);
      return;
    case Json::value_t::object: {
      std::vector<const Json::object_t::value_type*> members;
      for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* member : members) collect_json_strings(member->second, out);
      return;
    }
  }
}

std::string fts_index_text(std::string_view document, const std::vector<std::string>& columns) {
  std::vector<std::string> texts;
  auto parsed = util::parse_json(document, util::DuplicateKeys::KeepLast);
  if (parsed) {
    for (const std::string& column : columns) {
      if (is_doc_column(column)) {
        collect_json_strings(*parsed, texts);
      } else if (parsed->is_object()) {
        // find uses the exact column name; with KeepLast, a duplicated key gives its last value.
        auto it = parsed->find(column);
        if (it != parsed->end()) collect_json_strings(*it, texts);
      }
    }
  } else if (util::is_json_text(document)) {
    collect_texts_by_grammar(document, columns, texts);
  } else {
    return util::decode_utf8_lossy(document);
  }
  // For example, ["a",1] indexed on doc gives "a 1"; with no texts the result is empty.
  std::string text;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += texts[i];
  }
  return text;
}

}  // namespace nimbrook::facet::fts
