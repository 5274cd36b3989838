/*
 * Checks PerThread: get() gives one object per thread, the same on each call within a thread.
 * Another thread gets its own fresh object, destroyed when that thread ends, and a tag type
 * selects a separate object of the same type.
 */
#include "util/per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nimbrook::util {
namespace {

// Counts live Counted objects; atomic because another thread constructs and destroys one.
std::atomic<int> alive{0};

struct Counted {
  Counted() { ++alive; }
  ~Counted() { --alive; }
  int uses = 0;
};

TEST(PerThread, EachThreadHasItsOwnObjectDeletedWhenTheThreadEnds) {
  Counted& mine = PerThread<Counted>::get();
  ++mine.uses;
  EXPECT_EQ(&PerThread<Counted>::get(), &mine);
  // Taken after this thread's object exists, so the other thread's object is the only change.
  const int before = alive.load();
  std::thread other([&] {
    Counted& theirs = PerThread<Counted>::get();
    EXPECT_NE(&theirs, &mine);
    EXPECT_EQ(theirs.uses, 0);
    EXPECT_EQ(alive.load(), before + 1);
  });
  other.join();
  EXPECT_EQ(alive.load(), before);  // the other thread's object went with it
  EXPECT_EQ(PerThread<Counted>::get().uses, 1);
}

struct OtherTag {};

TEST(PerThread, TagsKeepTwoObjectsOfOneTypeApart) {
  EXPECT_NE(&PerThread<Counted>::get(), &(PerThread<Counted, OtherTag>::get()));
}

}  // namespace
}  // namespace nimbrook::util
