/*
 * Checks the sketch against fixed expectations: a new sketch counts zero, one empty value sets a
 * single register, and adding one value a thousand times leaves every register as a single add
 * does. Counts over sets of decimal strings must match fixed figures, whatever the order of the
 * adds and however often each value is added.
 */
#include "storage/hyperloglog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace nimbrook::storage {
namespace {

// Hands the string's bytes to the sketch as unsigned bytes; the span covers all text.size() bytes,
// so embedded zeros would be hashed too.
void add_text(HyperLogLog& sketch, const std::string& text) {
  sketch.add({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(HyperLogLog, NewSketchCountsZero) { EXPECT_EQ(HyperLogLog().count(), 0u); }

TEST(HyperLogLog, EmptyValueSetsRegister25ToRankOne) {
  HyperLogLog sketch;
  sketch.add({});
  for (std::size_t j = 0; j < HyperLogLog::kRegisters; ++j) {
    EXPECT_EQ(sketch.registers()[j], j == 0x25 ? 1 : 0) << j;
  }
  EXPECT_EQ(sketch.count(), 1u);  // 256 × ln(256 / 255), truncated
}

TEST(HyperLogLog, RepeatingAValueChangesNothing) {
  HyperLogLog once, many;
  add_text(once, "same");
  for (int i = 0; i < 1000; ++i) add_text(many, "same");
  // The whole register array is compared, not only the count, so a repeat that changed any
  // register would fail here.
  EXPECT_EQ(once.registers(), many.registers());
  EXPECT_EQ(many.count(), 1u);
}

TEST(HyperLogLog, CountsOfDecimalTextsMatchTheReferenceEstimates) {
  struct Row {
    int distinct;
    std::uint64_t count;
  };
  for (const Row& row : {Row{100, 107}, Row{1000, 1210}, Row{10000, 10696}}) {
    std::vector<std::string> values;
    for (int i = 0; i < row.distinct; ++i) values.push_back(std::to_string(i));
    HyperLogLog forward;
    for (const auto& v : values) add_text(forward, v);
    EXPECT_EQ(forward.count(), row.count) << row.distinct;
    // Order and repetition do not matter.
    std::shuffle(values.begin(), values.end(), std::mt19937(7));
    HyperLogLog shuffled;
    for (const auto& v : values) {
      add_text(shuffled, v);
      add_text(shuffled, v);
    }
    EXPECT_EQ(shuffled.count(), row.count) << row.distinct;
  }
}

}  // namespace
}  // namespace nimbrook::storage
