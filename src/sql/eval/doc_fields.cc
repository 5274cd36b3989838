#include "sql/eval/doc_fields.h"

#include <cassert>

#include "sql/parser/ascii_case.h"
#include "sql/parser/expr_classify.h"
#include "util/json_scan.h"

namespace nimbrook::sql {

namespace {

// The key of a member as text, decoding escapes only when there are some. A
// lone surrogate stays itself, so that no field name matches it.
std::string_view doc_key_text(const util::JsonStringToken& key, std::string& scratch) {
  if (!key.has_escapes) return key.raw;
  scratch = util::decode_json_string(key, util::LoneSurrogates::Keep);
  return scratch;
}

// The SqlValue of one validated JSON value text, as json_value_to_sql gives
// it for the parsed value: read by the grammar, which reads every text the
// reader takes as the reader does, and the rest as the reader would without
// its bounds. False when the text cannot be vouched for.
bool value_of(std::string_view text, SqlValue& out) {
  util::JsonScanner scan(text, util::JsonBounds::Grammar);
  switch (scan.peek()) {
    case '"': {
      util::JsonStringToken token;
      if (!scan.string(token)) return false;
      out = SqlValue::text(util::decode_json_string(token));
      return true;
    }
    case 't': out = SqlValue::boolean(true); return true;
    case 'f': out = SqlValue::boolean(false); return true;
    case 'n': out = SqlValue::null(); return true;
    case '{':
    case '[': {
      // Arrays and objects read as their compact text with sorted keys.
      std::string canonical;
      if (!util::append_canonical_json(text, canonical, util::JsonBounds::Grammar)) return false;
      out = SqlValue::text(std::move(canonical));
      return true;
    }
    default: {
      util::JsonNumberToken token;
      if (!scan.number(token)) return false;
      out = SqlValue::number(token.as_double());
      return true;
    }
  }
}

// Follows `path` from the value text `at` (object members only; a step into
// anything else or onto a missing key is null) and sets `out` to the value
// reached. False when a scan cannot vouch for a text on the way.
bool follow_path(std::string_view at, std::span<const std::string> path, util::JsonBounds bounds,
                 SqlValue& out) {
  out = SqlValue::null();
  std::string scratch;
  for (const std::string& step : path) {
    // A step into anything but an object (arrays included) is null.
    if (at.front() != '{') return true;
    std::optional<std::string_view> member;
    bool is_object = false;
    const bool ok = util::scan_object_members(
        at, is_object,
        [&](const util::JsonStringToken& key, std::string_view value) {
          if (doc_key_text(key, scratch) == step) member = value;
        },
        bounds);
    if (!ok) return false;
    if (!member) return true;
    at = *member;
  }
  return value_of(at, out);
}

}  // namespace

SqlValue grammar_path_value(std::string_view doc, std::span<const std::string> path) {
  const std::size_t start = doc.find_first_not_of(" \t\n\r");
  SqlValue out;
  const bool ok = follow_path(doc.substr(start), path, util::JsonBounds::Grammar, out);
  assert(ok && "the document is JSON by the grammar");
  (void)ok;
  return out;
}

void FieldPlan::add(const Expr& expr) { add_fields(expr, Base::Document); }

void FieldPlan::add_qualified(const Expr& expr) { add_fields(expr, Base::Qualified); }

void FieldPlan::add_fields(const Expr& root, Base base) {
  std::vector<const Expr*> pending = {&root};
  auto note = [this](const std::string& name) {
    if (names_.size() < kMaxFields && !find(name)) names_.push_back(name);
  };
  while (!pending.empty()) {
    const Expr& expr = *pending.back();
    pending.pop_back();
    if (const auto* c = expr.get_if<Expr::Column>()) {
      if (base == Base::Document && !equals_ignore_ascii_case(c->name, "pk") &&
          !equals_ignore_ascii_case(c->name, "doc")) {
        note(c->name);
      }
    } else if (const auto* f = expr.get_if<Expr::FieldAccess>()) {
      const bool on_doc = equals_ignore_ascii_case(f->column, "doc");
      if (on_doc == (base == Base::Document) && !f->path.empty()) note(f->path.front());
    }
    for_each_operand(expr, [&pending](const Expr& operand) { pending.push_back(&operand); });
  }
}

std::optional<std::size_t> FieldPlan::find(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // Most members of a document are no field of the plan: the size and the
    // first byte turn them away without a comparison of the whole key.
    const std::string& candidate = names_[i];
    if (candidate.size() != name.size()) continue;
    if (!name.empty() && candidate[0] != name[0]) continue;
    if (candidate == name) return i;
  }
  return std::nullopt;
}

DocFields::DocFields(const FieldPlan& plan, std::string_view doc) {
  bool is_object = false;
  std::string scratch;
  const bool ok = util::scan_object_members(
      doc, is_object, [&](const util::JsonStringToken& key, std::string_view value) {
        // A repeated key: the last value counts, as in the reader.
        if (auto i = plan.find(doc_key_text(key, scratch))) {
          values_[*i] = value;
          found_ |= std::uint32_t{1} << *i;
        }
      });
  if (!ok) {
    state_ = State::Declined;
  } else {
    state_ = is_object ? State::Object : State::NotObject;
  }
}

bool DocFields::lookup(std::size_t index, std::span<const std::string> path, SqlValue& out) const {
  if (state_ == State::Declined) return false;
  out = SqlValue::null();
  if (state_ == State::NotObject || (found_ & (std::uint32_t{1} << index)) == 0) return true;
  return follow_path(values_[index], path, util::JsonBounds::Reader, out);
}

}  // namespace nimbrook::sql
