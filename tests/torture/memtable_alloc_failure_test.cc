// A writer reserves a memtable's room before it logs a write, because once
// the write is logged it must get into the memtable: inserts within the room
// must succeed with every allocation failing. The index of newest entries
// may then be unable to grow; reads must still find every entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/memtable.h"
#include "torture/alloc_fault.h"

namespace nimbrook::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
using torture::AllocCounted;
using torture::AllocExempt;
using torture::AllocFaultPlan;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string key_of(int i) { return "key-" + std::to_string(i); }
// Values of several sizes: small ones share the arena's blocks, the large one
// needs a block of its own.
std::string value_of(int i) { return std::string(i % 7 == 0 ? 300000 : 40 + i % 50, 'a' + i % 26); }

TEST(MemtableAllocFailure, InsertsWithinAReservedRoomSucceedWithEveryAllocationFailing) {
  AllocExempt exempt;
  constexpr int kBefore = 1000;  // the index holds 2048 slots, and grows at 1024 keys
  constexpr int kReserved = 60;
  for (bool index_built : {false, true}) {
    Memtable memtable;
    for (int i = 0; i < kBefore; ++i) {
      memtable.insert_fact(bytes_of(key_of(i)), 1, 0, UINT64_MAX, bytes_of(value_of(i)));
    }
    if (index_built) {
      ASSERT_TRUE(memtable.visible_get(bytes_of(key_of(0)), 1, std::nullopt));
    }
    std::size_t room = 0;
    for (int i = kBefore; i < kBefore + kReserved; ++i) {
      room += key_of(i).size() + 10 + value_of(i).size() + 17 + 3;  // internal key, FactValue
    }
    memtable.reserve_inserts(kReserved, room);
    std::vector<std::pair<Bytes, Bytes>> writes;
    for (int i = kBefore; i < kBefore + kReserved; ++i) {
      writes.emplace_back(bytes_of(key_of(i)), bytes_of(value_of(i)));
    }

    torture::arm_alloc_faults(AllocFaultPlan{1, true});
    {
      // Disarmed however the inserts end, so that a failure can be reported.
      struct Disarm {
        ~Disarm() { torture::disarm_alloc_faults(); }
      } disarm;
      AllocCounted counted;
      for (const auto& [key, value] : writes) memtable.insert_fact(key, 2, 0, UINT64_MAX, value);
    }
    // Only a built index tries to allocate (to grow), and does without it.
    EXPECT_EQ(torture::counted_allocations() > 0, index_built);

    for (int i = 0; i < kBefore + kReserved; ++i) {
      auto got = memtable.visible_get(bytes_of(key_of(i)), 2, std::nullopt);
      ASSERT_TRUE(got.has_value() && got->has_value()) << key_of(i);
      EXPECT_EQ((*got)->value, bytes_of(value_of(i))) << key_of(i);
      EXPECT_EQ((*got)->commit_ts, i < kBefore ? 1u : 2u) << key_of(i);
    }
  }
}

}  // namespace
}  // namespace nimbrook::storage
