#include "util/json_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/json_scan.h"

namespace nimbrook::util {
namespace {

// Objects up to this many members are searched linearly for repeated keys;
// larger ones get a hash index so that hostile input stays linear.
constexpr std::size_t kLinearKeySearchMax = 16;

// Builds the DOM from SAX events. Containers under construction are kept on
// an explicit stack; a pointer into a parent stays valid because the parent
// gains no member while one of its children is open.
class DomBuilder {
 public:
  DomBuilder(DuplicateKeys duplicates, std::size_t max_depth)
      : duplicates_(duplicates), max_depth_(max_depth) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) {
    // The lexer reports only negative literals as signed, so 0 here is "-0".
    if (v == 0) return add(Json(-0.0));
    return add(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {
    return add(Json(v));
  }
  bool string(Json::string_t& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& /*v*/) {
    error_ = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (auto tag_end = what.find("] "); !what.empty() && what[0] == '[' &&
                                        tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* node;
    std::string pending_key;
    // Key -> member position; built once the object outgrows linear search.
    std::unordered_map<std::string, std::size_t> index;
  };

  bool open(Json container) {
    if (stack_.size() >= max_depth_) {
      error_ = "recursion limit exceeded: more than " + std::to_string(max_depth_) +
               " nested arrays or objects";
      return false;
    }
    Json* node = place(std::move(container));
    if (node == nullptr) return false;
    stack_.push_back(Frame{node, {}, {}});
    return true;
  }

  bool add(Json value) { return place(std::move(value)) != nullptr; }

  // Stores `value` in the innermost open container (or as the root) and
  // returns where it now lives; nullptr after recording an error.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.node->is_array()) {
      auto& array = frame.node->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    auto& object = frame.node->get_ref<Json::object_t&>();
    if (duplicates_ != DuplicateKeys::KeepAll) {
      if (std::optional<std::size_t> at = find_member(frame, object)) {
        if (duplicates_ == DuplicateKeys::Reject) {
          error_ = "duplicate field `" + frame.pending_key + "`";
          return nullptr;
        }
        auto member = object.begin() + static_cast<std::ptrdiff_t>(*at);
        member->second = std::move(value);
        return &member->second;
      }
      if (!frame.index.empty()) frame.index.emplace(frame.pending_key, object.size());
    }
    object.emplace_back(std::move(frame.pending_key), std::move(value));
    return &object.back().second;
  }

  std::optional<std::size_t> find_member(Frame& frame, const Json::object_t& object) {
    if (object.size() < kLinearKeySearchMax) {
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (object.begin()[static_cast<std::ptrdiff_t>(i)].first == frame.pending_key) return i;
      }
      return std::nullopt;
    }
    if (frame.index.empty()) {
      std::size_t i = 0;
      for (const auto& member : object) frame.index.emplace(member.first, i++);
    }
    auto it = frame.index.find(frame.pending_key);
    if (it == frame.index.end()) return std::nullopt;
    return it->second;
  }

  DuplicateKeys duplicates_;
  std::size_t max_depth_;
  Json root_;
  std::vector<Frame> stack_;
  std::string error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The library's lexer takes a NUL byte for the end of the input, so a text
// whose value is followed by a NUL and anything at all would pass. A NUL is
// never part of a value (strings must escape it), so once the value has
// parsed, the first NUL stands after it.
NimbrookError nul_after_value(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return NimbrookError::json("parse error at line " + std::to_string(line) + ", column " +
                             std::to_string(column) +
                             ": syntax error while parsing value - unexpected NUL byte; "
                             "expected end of input");
}

// Feeds the events of walk_json to a DomBuilder.
class GrammarEvents {
 public:
  explicit GrammarEvents(DomBuilder& dom) : dom_(dom) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number(const JsonNumberToken& n) {
    switch (n.kind) {
      case JsonNumberToken::Kind::Unsigned: return dom_.number_unsigned(n.u);
      case JsonNumberToken::Kind::Signed: return dom_.number_integer(n.i);
      case JsonNumberToken::Kind::Float: return dom_.number_float(n.f, {});
    }
    return false;
  }
  bool string(const JsonStringToken& s) {
    std::string text = decode_json_string(s);
    return dom_.string(text);
  }
  bool begin_object() { return dom_.start_object(0); }
  bool key(const JsonStringToken& k) {
    std::string text = decode_json_string(k);
    return dom_.key(text);
  }
  bool end_object() { return dom_.end_object(); }
  bool begin_array() { return dom_.start_array(0); }
  bool end_array() { return dom_.end_array(); }

 private:
  DomBuilder& dom_;
};

}  // namespace

Result<Json> parse_json_by_grammar(std::string_view text, DuplicateKeys duplicates,
                                   std::size_t max_depth) {
  DomBuilder builder(duplicates, max_depth);
  GrammarEvents events(builder);
  if (!walk_json(text, events, JsonBounds::Grammar)) {
    std::string message = builder.error();
    if (message.empty()) message = "invalid JSON";
    return fail(NimbrookError::json(std::move(message)));
  }
  return builder.take_root();
}

Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth) {
  // The library would skip a byte-order mark silently; JSON text must not
  // begin with one.
  if (text.starts_with(kByteOrderMark)) {
    return fail(NimbrookError::json("unexpected byte order mark at the start of the input"));
  }
  DomBuilder builder(duplicates, max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                                  Json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    std::string message = builder.error();
    if (message.empty()) message = "invalid JSON";
    return fail(NimbrookError::json(std::move(message)));
  }
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(nul_after_value(text, nul));
  }
  return builder.take_root();
}

Result<Json> parse_json(std::span<const std::uint8_t> bytes, DuplicateKeys duplicates) {
  return parse_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), duplicates);
}

}  // namespace nimbrook::util
