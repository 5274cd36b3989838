#include "util/json_scan.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "util/json_writer.h"
#include "util/number_text.h"
#include "util/per_thread.h"
#include "util/utf8.h"

namespace nimbrook::util {

namespace {

// Bytes that stand for themselves inside a string: printable ASCII other
// than the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p`, or -1.
int read_hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_value(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The length of the well-formed UTF-8 character of two or more bytes at
// `p` (RFC 3629 ranges, as the reader checks them), or 0.
std::size_t utf8_char_len(const unsigned char* p, const unsigned char* end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char c = p[0];
  if (in(c, 0xC2, 0xDF)) return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    if (left < 3 || !in(p[2], 0x80, 0xBF)) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return in(p[1], lo, hi) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    if (left < 4 || !in(p[2], 0x80, 0xBF) || !in(p[3], 0x80, 0xBF)) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(p[1], lo, hi) ? 4 : 0;
  }
  return 0;
}

bool is_high_surrogate(long c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(long c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The code point of the escape \uXXXX (with its low surrogate when it is a
// high one) at `p` (the backslash); `len` gets the escape's length. -1 when
// the escape is malformed, or a lone surrogate unless `lone_ok`, in which
// case the lone surrogate itself is returned.
long read_unicode_escape(const char* p, const char* end, std::size_t& len, bool lone_ok) {
  if (end - p < 6) return -1;
  const int first = read_hex4(p + 2);
  if (first < 0) return -1;
  len = 6;
  if (is_low_surrogate(first)) return lone_ok ? first : -1;
  if (!is_high_surrogate(first)) return first;
  const int second = end - p >= 12 && p[6] == '\\' && p[7] == 'u' ? read_hex4(p + 8) : -1;
  if (!is_low_surrogate(second)) return lone_ok ? first : -1;
  len = 12;
  return 0x10000 + ((static_cast<long>(first) - 0xD800) << 10) + (second - 0xDC00);
}

// The double nearest to a number token that from_chars found out of range:
// the infinity of its sign beyond the largest double, or the rounded tiny
// value (or zero) below the smallest, as the reader's strtod gives it.
double out_of_range_double(std::string_view text) {
  // In the C locale, whatever the process's: its decimal point is '.'.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string terminated(text);
  if (c_locale == locale_t{}) return std::strtod(terminated.c_str(), nullptr);
  return strtod_l(terminated.c_str(), nullptr, c_locale);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

double JsonNumberToken::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Signed: return static_cast<double>(i);
    case Kind::Float: return f;
  }
  return f;
}

bool is_canonical_string_token(const JsonStringToken& token) {
  if (!token.has_escapes) return true;
  const std::string_view raw = token.raw;
  for (std::size_t i = raw.find('\\'); i != std::string_view::npos; i = raw.find('\\', i)) {
    switch (raw[i + 1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        break;
      case 'u': {
        // Only a control character without a short escape is written as
        // \u00xx, in lower-case hex.
        const std::string_view hex = raw.substr(i + 2, 4);
        if (!hex.starts_with("00") || hex[2] > '1' || hex[2] < '0') return false;
        const char low = hex[3];
        const bool lower_hex = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
        if (!lower_hex) return false;
        const int code = (hex[2] - '0') * 16 + hex_value(low);
        if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') {
          return false;
        }
        i += 6;
        break;
      }
      default: return false;  // \/ is written as /
    }
  }
  return true;
}

void append_decoded_json_string(std::string& out, const JsonStringToken& token,
                                LoneSurrogates lone) {
  if (!token.has_escapes) {
    out.append(token.raw);
    return;
  }
  const char* p = token.raw.data();
  const char* end = p + token.raw.size();
  while (p < end) {
    if (*p != '\\') {
      out.push_back(*p++);
      continue;
    }
    switch (p[1]) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::size_t len = 0;
        const long code = read_unicode_escape(p, end, len, true);
        const bool lone_surrogate = is_high_surrogate(code) || is_low_surrogate(code);
        if (lone_surrogate && lone == LoneSurrogates::Keep) {
          // The three bytes UTF-8 would give it if surrogates were allowed.
          out.push_back(static_cast<char>(0xE0 | (code >> 12)));
          out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (lone_surrogate && lone == LoneSurrogates::Escape) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
        } else {
          append_utf8(out, static_cast<char32_t>(code));  // a surrogate becomes U+FFFD
        }
        p += len;
        continue;
      }
      default: out.push_back(p[1]); break;  // " \ /
    }
    p += 2;
  }
}

std::string decode_json_string(const JsonStringToken& token, LoneSurrogates lone) {
  std::string out;
  append_decoded_json_string(out, token, lone);
  return out;
}

bool JsonScanner::at_clean_end() {
  skip_white_space();
  return pos_ == text_.size();
}

bool JsonScanner::string(JsonStringToken& out) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text_.data());
  const unsigned char* end = begin + text_.size();
  const unsigned char* p = begin + pos_ + 1;  // after the opening quote
  const unsigned char* start = p;
  bool escapes = false;
  while (true) {
    while (p < end && kPlainStringByte[*p]) ++p;
    if (p == end) return false;
    const unsigned char c = *p;
    if (c == '"') break;
    if (c == '\\') {
      if (end - p < 2) return false;
      switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          break;
        case 'u': {
          std::size_t len = 0;
          if (read_unicode_escape(reinterpret_cast<const char*>(p),
                                  reinterpret_cast<const char*>(end), len,
                                  bounds_ == JsonBounds::Grammar) < 0) {
            return false;
          }
          p += len;
          break;
        }
        default: return false;
      }
      escapes = true;
      continue;
    }
    if (c < 0x20) return false;  // a control character must be escaped
    const std::size_t len = utf8_char_len(p, end);
    if (len == 0) return false;
    p += len;
  }
  out.raw = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  out.has_escapes = escapes;
  pos_ = static_cast<std::size_t>(p - begin) + 1;
  return true;
}

bool JsonScanner::number_grammar(NumberShape& shape) {
  shape.negative = consume('-');
  const std::size_t int_start = pos_;
  if (consume('0')) {
    // a leading zero stands alone
  } else if (pos_ < text_.size() && text_[pos_] >= '1' && text_[pos_] <= '9') {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return false;
  }
  shape.int_digits = pos_ - int_start;
  shape.integral = true;
  shape.exp_digits = 0;
  if (consume('.')) {
    shape.integral = false;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (consume('e') || consume('E')) {
    shape.integral = false;
    if (!consume('+')) consume('-');
    const std::size_t exp_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    shape.exp_digits = pos_ - exp_start;
    if (shape.exp_digits == 0) return false;
  }
  return true;
}

bool JsonScanner::number(JsonNumberToken& out) {
  const std::size_t start = pos_;
  NumberShape shape;
  if (!number_grammar(shape)) return false;
  const bool integral = shape.integral;
  const bool negative = shape.negative;
  out.text = text_.substr(start, pos_ - start);
  const char* first = out.text.data();
  const char* last = first + out.text.size();
  if (integral && !negative) {
    const auto [ptr, ec] = std::from_chars(first, last, out.u);
    if (ec == std::errc() && ptr == last) {
      out.kind = JsonNumberToken::Kind::Unsigned;
      return true;
    }
  } else if (integral) {
    const auto [ptr, ec] = std::from_chars(first, last, out.i);
    if (ec == std::errc() && ptr == last) {
      // The reader holds "-0" (the one negative integer equal to zero) as
      // the double -0.0, so that its sign survives.
      if (out.i == 0) {
        out.kind = JsonNumberToken::Kind::Float;
        out.f = -0.0;
        return true;
      }
      out.kind = JsonNumberToken::Kind::Signed;
      return true;
    }
  }
  // Fractions, exponents and integers beyond 64 bits. A result out of the
  // range of a double (the reader refuses an infinite one and takes an
  // underflow as it rounds) is left to the reader, unless the scan goes by
  // the grammar.
  out.kind = JsonNumberToken::Kind::Float;
  const auto [ptr, ec] = std::from_chars(first, last, out.f);
  if (ptr != last) return false;
  if (ec == std::errc() && std::isfinite(out.f)) return true;
  if (bounds_ != JsonBounds::Grammar || ec != std::errc::result_out_of_range) return false;
  out.f = out_of_range_double(out.text);
  return true;
}

bool JsonScanner::literal(char& out) {
  std::string_view word;
  switch (peek()) {
    case 't': word = "true"; break;
    case 'f': word = "false"; break;
    case 'n': word = "null"; break;
    default: return false;
  }
  if (text_.size() - pos_ < word.size()) return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (text_[pos_ + i] != word[i]) return false;
  }
  out = word[0];
  pos_ += word.size();
  return true;
}

// Inlined into its one caller, SkipVisitor, which the hot scans run.
[[gnu::always_inline]] inline bool JsonScanner::skip_scalar() {
  const char c = peek();
  if (c == '"') {
    JsonStringToken token;
    return string(token);
  }
  if (c == 't' || c == 'f' || c == 'n') {
    char which = 0;
    return literal(which);
  }
  if (c != '-' && !is_digit(c)) return false;
  // A number needs no conversion to be known valid unless it might
  // overflow a double, which takes more than 200 integer digits or an
  // exponent of three digits or more; by the grammar it needs none at all.
  const std::size_t start = pos_;
  NumberShape shape;
  if (!number_grammar(shape)) return false;
  if (bounds_ == JsonBounds::Grammar || (shape.int_digits <= 200 && shape.exp_digits <= 2)) {
    return true;
  }
  pos_ = start;
  JsonNumberToken token;
  return number(token);
}

// Skips what traverse_value visits, validating it.
class JsonScanner::SkipVisitor {
 public:
  bool begin(bool) { return true; }
  bool end(bool) { return true; }
  bool key(JsonScanner& scan) {
    JsonStringToken key;
    return scan.string(key);
  }
  bool scalar(JsonScanner& scan) { return scan.skip_scalar(); }
};

bool JsonScanner::skip_value(std::size_t depth) {
  SkipVisitor visitor;
  return json_scan_detail::traverse_value(*this, visitor, depth);
}

namespace {

bool is_whole_value(std::string_view text, JsonBounds bounds) {
  JsonScanner scan(text, bounds);
  scan.skip_white_space();
  return scan.skip_value(0) && scan.at_clean_end();
}

}  // namespace

bool is_known_valid_json(std::string_view text) { return is_whole_value(text, JsonBounds::Reader); }

bool is_json_text(std::string_view text) { return is_whole_value(text, JsonBounds::Grammar); }

namespace {

// Writes the canonical text of the events of walk_json: compact, object
// keys in ascending byte order, a repeated key's last value. Members are
// written as they come; an object whose keys did not come strictly
// ascending is put in order when it closes.
class CanonicalWriter {
  struct Member;
  struct Frame;

 public:
  // Storage kept between writes so that it is allocated once per thread:
  // the frame stack, the member order and the copy a reorder reads from.
  struct Scratch {
    std::vector<Frame> frames;
    std::vector<std::size_t> order;
    std::string written;
  };

  CanonicalWriter(std::string& out, Scratch& scratch)
      : out_(out), scratch_(scratch), frames_(scratch.frames) {}

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number(const JsonNumberToken& n) {
    before_value();
    switch (n.kind) {
      case JsonNumberToken::Kind::Unsigned: append_u64(out_, n.u); break;
      case JsonNumberToken::Kind::Signed: append_i64(out_, n.i); break;
      case JsonNumberToken::Kind::Float:
        // A number beyond a double's range has no shorter exact form.
        if (std::isfinite(n.f)) {
          append_json_float(out_, n.f);
        } else {
          out_.append(n.text);
        }
        break;
    }
    return true;
  }
  bool string(const JsonStringToken& s) {
    before_value();
    append_string(s);
    return true;
  }
  bool begin_object() {
    open('{');
    return true;
  }
  bool key(const JsonStringToken& k) {
    Frame& frame = frames_[depth_ - 1];
    if (!frame.members.empty()) {
      frame.members.back().end = out_.size();
      out_.push_back(',');
    }
    Member member;
    member.key = decode_json_string(k, LoneSurrogates::Keep);
    member.begin = out_.size();
    if (!frame.members.empty() && !(frame.members.back().key < member.key)) frame.in_order = false;
    frame.members.push_back(std::move(member));
    append_string(k);
    out_.push_back(':');
    after_key_ = true;
    return true;
  }
  bool end_object() {
    Frame& frame = frames_[--depth_];
    if (!frame.members.empty()) frame.members.back().end = out_.size();
    if (!frame.in_order) reorder(frame);
    out_.push_back('}');
    return true;
  }
  bool begin_array() {
    open('[');
    return true;
  }
  bool end_array() {
    --depth_;
    out_.push_back(']');
    return true;
  }

 private:
  struct Member {
    std::string key;
    std::size_t begin = 0;  // of `"key":value` in out_
    std::size_t end = 0;
  };
  struct Frame {
    bool first = true;  // arrays: no element yet
    bool in_order = true;
    std::size_t start = 0;  // objects: just after '{'
    std::vector<Member> members;
  };

  void open(char bracket) {
    before_value();
    out_.push_back(bracket);
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.first = true;
    frame.in_order = true;
    frame.start = out_.size();
    frame.members.clear();
  }
  bool scalar(std::string_view text) {
    before_value();
    out_.append(text);
    return true;
  }
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    Frame& frame = frames_[depth_ - 1];
    if (!frame.first) out_.push_back(',');
    frame.first = false;
  }
  void append_string(const JsonStringToken& s) {
    // A string without escapes holds no byte that needs one.
    if (!s.has_escapes) {
      out_.push_back('"');
      out_.append(s.raw);
      out_.push_back('"');
      return;
    }
    append_json_string(out_, decode_json_string(s, LoneSurrogates::Keep));
  }
  // Rewrites the members of `frame` sorted by key (equal keys in their
  // order), keeping the last member of each repeated key.
  void reorder(Frame& frame) {
    const std::vector<Member>& members = frame.members;
    std::vector<std::size_t>& order = scratch_.order;
    order_members_by_key(
        members.size(), [&members](std::size_t i) -> const std::string& { return members[i].key; },
        order);
    std::string& written = scratch_.written;
    written.assign(out_, frame.start);
    out_.resize(frame.start);
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Member& m = members[order[i]];
      if (i + 1 < order.size() && members[order[i + 1]].key == m.key) continue;
      if (!first) out_.push_back(',');
      first = false;
      out_.append(written, m.begin - frame.start, m.end - m.begin);
    }
  }

  std::string& out_;
  Scratch& scratch_;
  std::vector<Frame>& frames_;
  std::size_t depth_ = 0;
  bool after_key_ = false;
};

}  // namespace

bool append_canonical_json(std::string_view text, std::string& out, JsonBounds bounds) {
  const std::size_t mark = out.size();
  // The writer calls out to nothing, so writes never nest on one thread.
  CanonicalWriter::Scratch& scratch = PerThread<CanonicalWriter::Scratch>::get();
  CanonicalWriter writer(out, scratch);
  if (walk_json(text, writer, bounds)) return true;
  out.resize(mark);
  return false;
}

}  // namespace nimbrook::util
