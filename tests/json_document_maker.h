// Random JSON documents for agreement tests: numbers, strings and keys of
// the odd forms a reader must get right (escapes, surrogates, -0, integers
// at the edges of u64 and i64, duplicate and escaped keys), nested arrays
// and objects, and one-byte damage of any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace nimbrook::test_support {

// A random document; the same seed gives the same documents.
class DocumentMaker {
 public:
  explicit DocumentMaker(std::uint64_t seed) : rng_(seed) {}

  std::string value(int depth) {
    switch (rng_() % (depth > 3 ? 4 : 6)) {
      case 0: return pick(kNumbers);
      case 1: return pick(kStrings);
      case 2: return pick({"true", "false", "null"});
      case 3: return pick(kNumbers) + "";
      case 4: {
        std::string out = "[";
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + space() + value(depth + 1) + space();
        return out + "]";
      }
      default: {
        std::string out = "{";
        // Now and then an object wider than a few members, near the top.
        const bool wide = depth < 2 && rng_() % 10 == 0;
        const int n = static_cast<int>(wide ? 30 + rng_() % 40 : rng_() % 5);
        for (int i = 0; i < n; ++i) {
          out += (i ? "," : "") + space() + pick(kKeys) + space() + ":" + space() + value(depth + 1);
        }
        return out + space() + "}";
      }
    }
  }

  // The text with one random byte changed, inserted or removed.
  std::string mutate(std::string text) {
    if (text.empty()) return text;
    const std::size_t at = rng_() % text.size();
    const char bytes[] = {'"', '\\', ',', ':', '{', '}', '[', ']', '-', 'e', '0', '9', '.',
                          ' ', 'u', '\x01', '\x80', '\xff', 'a', '\0'};
    const char b = bytes[rng_() % sizeof bytes];
    switch (rng_() % 3) {
      case 0: text[at] = b; break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), b); break;
      default: text.erase(at, 1); break;
    }
    return text;
  }

 private:
  std::string pick(const std::vector<std::string>& from) { return from[rng_() % from.size()]; }
  std::string space() { return rng_() % 4 == 0 ? pick({" ", "\n", "\t ", "\r\n"}) : ""; }

  const std::vector<std::string> kNumbers = {
      "0", "-0", "7", "-7", "3.25", "-0.5", "1e3", "2E-4", "6.02e+23", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1e-7", "0.1",
      "9007199254740993", "1.7976931348623157e308", "5e-324", "12345678901234567890123"};
  const std::vector<std::string> kStrings = {
      R"("")", R"("Lisbon")", R"("a\"b")", R"("\\")", R"("\/")", R"("\u00e9")",
      R"("\ud83d\ude00")", R"("\n\t")", "\"\xc3\xa9t\xc3\xa9\"", R"("\u0000x")", R"("\u001F")"};
  const std::vector<std::string> kKeys = {R"("a")", R"("b")", R"("city")", R"("B")", R"("")",
                                          R"("\u0061")", "\"\xc3\xa9\"", R"("a b")"};
  std::mt19937_64 rng_;
};

}  // namespace nimbrook::test_support
