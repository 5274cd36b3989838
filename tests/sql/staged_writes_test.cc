// The key index of staged writes answers exactly as a pass over the queue:
// a seeded random history of stagings, COMMIT-style removals from the front
// and clears is checked after every step against the pass.
#include "sql/exec/staged_writes.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/staged_reads_by_pass.h"

namespace nimbrook::sql {
namespace {

using test_support::find_newest_by_pass;
using test_support::staged_overlay_by_pass;

// Gathers what `for_each_newest_with_prefix` visits into a map keyed by key. The strict `last <
// put.key` check fails on a key visited twice as well as on one out of order; it is skipped for
// the first visit.
std::map<std::string, std::string> overlay_by_index(const StagedWrites& staged,
                                                    std::string_view prefix,
                                                    std::optional<std::uint64_t> valid_at) {
  std::map<std::string, std::string> out;
  std::string last;
  staged.for_each_newest_with_prefix(prefix, valid_at, [&](const PendingPut& put) {
    EXPECT_TRUE(out.empty() || last < put.key) << "keys must come in ascending order";
    last = put.key;
    out.emplace(put.key, put.value);
  });
  return out;
}

// Keys include the empty key, "a/1x" next to "a/1" and "a/10", and a trailing 0xff byte, so prefix
// bounds are tested at their edges. Times include no time and both extremes.
TEST(StagedWrites, IndexAnswersEveryReadAsThePassOverTheQueue) {
  const std::vector<std::string> keys = {"a",   "a/1", "a/2",  "a/10", "ab", "b",
                                         "b/x", "",    "a/1x", "c/\xff"};
  const std::vector<std::string> prefixes = {"", "a", "a/", "a/1", "b/", "c", "z"};
  const std::vector<std::optional<std::uint64_t>> times = {std::nullopt, 0, 5, 9, UINT64_MAX};
  std::mt19937_64 rng(20240611);
  StagedWrites staged;
  std::uint64_t serial = 0;
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t dice = rng() % 100;
    // An empty queue always gets a push, so `pop_front` and `clear` never run on an empty queue.
    if (dice < 70 || staged.empty()) {
      PendingPut put;
      put.key = keys[rng() % keys.size()];
      // One value in five is empty; the serial makes the others unique, so picking the wrong write
      // of a key shows up as a different value.
      put.value = rng() % 5 == 0 ? "" : "v" + std::to_string(serial++);
      // Mostly the SQL interval; sometimes a narrower one, so that coverage
      // decides between writes of one key.
      if (rng() % 3 == 0) {
        // `valid_to` may equal `valid_from`; with from 3 and to 6, time 5 lies between the bounds
        // and 9 beyond them.
        put.valid_from = rng() % 8;
        put.valid_to = put.valid_from + rng() % 8;
      }
      staged.push_back(std::move(put));
    } else if (dice < 97) {
      staged.pop_front();
    } else {
      staged.clear();
    }
    for (const auto& valid_at : times) {
      for (const std::string& key : keys) {
        ASSERT_EQ(staged.find_newest(key, valid_at), find_newest_by_pass(staged, key, valid_at))
            << "step " << step << " key " << key;
      }
      for (const std::string& prefix : prefixes) {
        ASSERT_EQ(overlay_by_index(staged, prefix, valid_at),
                  staged_overlay_by_pass(staged, prefix, valid_at))
            << "step " << step << " prefix " << prefix;
      }
    }
  }
}

// With "x" staged three times, front removals still come out in staging order, and once the queue
// is empty the index no longer finds "x".
TEST(StagedWrites, RemovingFromTheFrontKeepsStagingOrder) {
  StagedWrites staged;
  for (const char* key : {"x", "y", "x", "z", "x"}) {
    PendingPut put;
    put.key = key;
    staged.push_back(std::move(put));
  }
  std::string order;
  while (!staged.empty()) {
    order += staged.front().key;
    staged.pop_front();
  }
  EXPECT_EQ(order, "xyxzx");
  EXPECT_EQ(staged.find_newest("x", std::nullopt), nullptr);
}

}  // namespace
}  // namespace nimbrook::sql
