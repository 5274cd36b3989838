#include "storage/key_range.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/memtable.h"

namespace nimbrook::storage {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes raw_key(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(KeyRange, UserKeyRangeHoldsEveryVersionOfTheKey) {
  const UserKeyRange range(raw_key("k"));
  EXPECT_EQ(Bytes(range.lower().begin(), range.lower().end()), raw_key("k\0"s));
  EXPECT_EQ(Bytes(range.upper().begin(), range.upper().end()), raw_key("k\x01"s));
  const UserKeyRange long_key(Bytes(300, 'x'));  // beyond the inline buffer
  EXPECT_EQ(long_key.lower().size(), 301u);
  EXPECT_EQ(long_key.upper().back(), 0x01);
}

// A file is passed over only when the user keys of its first and last
// entries prove that none of its internal keys can begin with the prefix.
TEST(KeyRange, AFileIsPassedOverOnlyWhenItsBoundsExcludeThePrefix) {
  struct Row {
    const char* name;
    std::string first, last, prefix;
    bool may_hold;
  };
  const Row rows[] = {
      {"prefix inside the bounds", "b", "d", "c", true},
      {"bounds equal to the prefix", "c", "c", "c", true},
      {"keys continuing the prefix", "c\x01", "c\x05", "c", true},
      {"every key below the prefix", "a", "b", "c", false},
      {"every key above the prefix", "d", "e", "c", false},
      // "p\0" at a larger timestamp sorts before "p": the last entry's key is
      // the smallest user key of the file, yet "p\0" is in it.
      {"last entry's key below a prefix with 0x00", "p\0"s, "p", "p\0"s, true},
      {"last key followed by 0x00 may be in the file", "b", "b", "b\0"s, true},
      {"last key's versions end below the prefix", "a", "b", "b\x01"s, false},
      {"first key's versions start at the prefix's end", "c", "d", "b", false},
      {"first key below the prefix's end", "b\xff"s, "d", "b", true},
      {"prefix of 0xff bytes has no end", "\xff\x01"s, "\xff\x02"s, "\xff"s, true},
      {"empty prefix", "x", "y", "", true},
      {"unknown bounds", "", "", "q", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes prefix = raw_key(row.prefix);
    EXPECT_EQ(file_may_hold_prefix(raw_key(row.first), raw_key(row.last), prefix, prefix_upper_bound(prefix)),
              row.may_hold);
  }
}

}  // namespace
}  // namespace nimbrook::storage
