/*
 * Checks lay_out_block, which judges a raw block of entries (varint key length, varint value
 * length, key bytes, value bytes, as raw_of writes them) against an optional previous block's
 * index key and the block's own index key. It returns a sound flag plus each entry's start offset.
 * A table of cases feeds it: the two sound ones reuse `good`, and every other one breaks a single
 * rule. For sound cases the starts are read back with entry_at and compared with `good`. Then
 * lay_out_sound_block, which skips the judgement, must give the same starts.
 */
#include "storage/sstable_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "util/varint.h"

namespace nimbrook::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Passed as the second FactValue::encode argument of every stored value built here.
constexpr std::uint64_t kBlockForever = UINT64_MAX;

Bytes block_test_bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Internal keys come from the ledger encoder, so the cases below are ordered by its rules; kind
// defaults to 0.
Bytes block_ik(const Bytes& user, std::uint64_t ts, std::uint8_t kind = 0) {
  return ledger::encode_internal_key(user, ts, kind);
}
Bytes block_ik(std::string_view user, std::uint64_t ts) { return block_ik(block_test_bytes(user), ts); }
Bytes block_fact(std::string_view v) { return ledger::FactValue::encode(0, kBlockForever, block_test_bytes(v)); }

struct Entry {
  Bytes key;
  Bytes value;
};

// Writes entries back to back in the block's raw form with no count or trailer, so an empty vector
// gives an empty block.
Bytes raw_of(const std::vector<Entry>& entries) {
  Bytes raw;
  for (const Entry& e : entries) {
    util::varint::put(raw, e.key.size());
    util::varint::put(raw, e.value.size());
    raw.insert(raw.end(), e.key.begin(), e.key.end());
    raw.insert(raw.end(), e.value.begin(), e.value.end());
  }
  return raw;
}

// A block is sound only when no read of it can fail and its keys are in the
// one order that lets lookups search it: every case here but the first two
// must be judged unsound, and the laid-out starts must be the entries'.
TEST(BlockLayout, OnlyBlocksThatDecodeAndAscendAreSound) {
  const Bytes zero_user = {'k', 0, 0, 0, 0, 0, 0, 0, 0, 3};  // sorts between k@2 and k@5
  struct Case {
    std::string what;
    Bytes raw;
    std::optional<Bytes> previous;
    Bytes own;
    bool sound;
  };
  const std::vector<Entry> good = {{block_ik("a", 1), block_fact("a1")}, {block_ik("k", 2), block_fact("k2")},
                                   {block_ik("k", 5), block_fact("k5")}};
  Bytes truncated = raw_of(good);
  // Dropping the last byte leaves k@5's value one byte short of the length its header claims.
  truncated.pop_back();
  Bytes bad_value_length = ledger::FactValue::encode(0, kBlockForever, block_test_bytes("xy"));
  bad_value_length[16] = 9;  // length past the end of the value
  // Worked orderings: Z@9 sorts below a@1 because 'Z' (0x5A) is below 'a' (0x61), so that previous
  // key is accepted. a@1 as previous equals the block's first key and is rejected. k@6 as own key
  // differs from the last entry, k@5.
  const std::vector<Case> cases = {
      {"ascending entries ending at the index key", raw_of(good), std::nullopt, block_ik("k", 5), true},
      {"above the previous block's index key", raw_of(good), block_ik("Z", 9), block_ik("k", 5), true},
      {"empty block", {}, std::nullopt, block_ik("k", 5), false},
      {"last entry is not the index key", raw_of(good), std::nullopt, block_ik("k", 6), false},
      {"not above the previous block's index key", raw_of(good), block_ik("a", 1), block_ik("k", 5), false},
      {"previous index key does not decode", raw_of(good), block_test_bytes("x"), block_ik("k", 5), false},
      {"entry runs past the block", truncated, std::nullopt, block_ik("k", 5), false},
      {"internal key too short", raw_of({{block_test_bytes("k"), block_fact("v")}}), std::nullopt, block_test_bytes("k"), false},
      {"internal key suffix malformed",
       raw_of({{Bytes{'k', 1, 0, 0, 0, 0, 0, 0, 0, 2, 0}, block_fact("v")}}), std::nullopt,
       Bytes{'k', 1, 0, 0, 0, 0, 0, 0, 0, 2, 0}, false},
      {"stored value too short", raw_of({{block_ik("k", 1), block_test_bytes("tiny")}}), std::nullopt, block_ik("k", 1),
       false},
      {"stored value length past its end", raw_of({{block_ik("k", 1), bad_value_length}}), std::nullopt,
       block_ik("k", 1), false},
      {"keys not ascending", raw_of({{block_ik("k", 5), block_fact("")}, {block_ik("k", 2), block_fact("")}}),
       std::nullopt, block_ik("k", 2), false},
      {"the same key twice", raw_of({{block_ik("k", 5), block_fact("")}, {block_ik("k", 5), block_fact("")}}),
       std::nullopt, block_ik("k", 5), false},
      {"user keys going down (versions interleaved by 0x00 bytes)",
       raw_of({{block_ik("k", 2), block_fact("")}, {block_ik(zero_user, 3), block_fact("")}, {block_ik("k", 5), block_fact("")}}),
       std::nullopt, block_ik("k", 5), false},
      {"user key below the previous block's last user key",
       raw_of({{block_ik("k", 5), block_fact("")}}), block_ik(zero_user, 3), block_ik("k", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // lay_out_block takes the previous key as an optional span, and this span views c.previous,
    // which lives as long as `cases`.
    std::optional<std::span<const std::uint8_t>> previous;
    if (c.previous) previous = *c.previous;
    const BlockLayout layout = lay_out_block(c.raw, previous, c.own);
    EXPECT_EQ(layout.sound, c.sound);
    // An unsound verdict must come with no starts at all, not the ones found before the fault.
    if (!c.sound) {
      EXPECT_TRUE(layout.starts.empty());
      continue;
    }
    // The starts point at the entries, and a block judged sound is laid out
    // the same way again without the judgement.
    ASSERT_EQ(layout.starts.size(), good.size());
    for (std::size_t i = 0; i < good.size(); ++i) {
      const BlockEntry entry = entry_at(c.raw, layout.starts[i]);
      EXPECT_EQ(Bytes(entry.key.begin(), entry.key.end()), good[i].key);
      EXPECT_EQ(Bytes(entry.value.begin(), entry.value.end()), good[i].value);
    }
    const BlockLayout again = lay_out_sound_block(c.raw);
    EXPECT_TRUE(again.sound);
    EXPECT_EQ(again.starts, layout.starts);
  }
}

}  // namespace
}  // namespace nimbrook::storage
