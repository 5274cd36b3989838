#include "storage/wal_pending.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ledger/internal_key.h"
#include "storage/faulty_wal_file.h"
#include "storage/wal.h"
#include "test_dir.h"

namespace nimbrook::storage {
namespace {

std::vector<std::uint8_t> pending_frame_of(std::uint64_t ts) {
  const std::vector<std::uint8_t> user{'k'};
  const std::vector<std::uint8_t> value{'v'};
  return encode_record_frame(ledger::FactWrite{std::nullopt, std::nullopt,
                                               ledger::encode_internal_key(user, ts),
                                               ledger::FactValue::encode(0, 10, value)})
      .value();
}

std::vector<std::uint64_t> stamps_in_log(const std::string& path) {
  std::vector<std::uint64_t> stamps;
  auto replayed = Wal::replay(path);
  EXPECT_TRUE(replayed.has_value()) << replayed.error().to_string();
  if (!replayed) return stamps;
  for (const ledger::FactWrite& w : replayed->writes) {
    stamps.push_back(ledger::decode_internal_key(w.internal_key).value().commit_ts);
  }
  return stamps;
}

// Two takers hold frames at once: a group-commit write (frame 1), blocked
// inside the file's write, and a flush that holds the queue (frame 2). The
// disk refuses both. Whatever order they fail and put their frames back in,
// no acknowledged frame is lost, none reaches the log ahead of an older one,
// and every frame not durable still counts in the backlog.
TEST(PendingFrames, FramesPutBackByTwoFailedTakersReachTheLogInAcknowledgementOrder) {
  enum class Holder {
    GivesUpFirst,        // ends its hold (not durable) while the write is blocked
    FailsAfter,          // write_held fails after the write did
    WritesAfter,         // the disk is back for write_held
    HasATableFileAfter,  // write_held fails, but the flush made its frames durable
  };
  struct Row {
    const char* name;
    Holder holder;
    std::vector<std::uint64_t> logged;  // once the disk is back and the queue written
  };
  const Row rows[] = {
      {"the holder gives up, then the writer fails", Holder::GivesUpFirst, {1, 2}},
      {"the writer fails, then the holder", Holder::FailsAfter, {1, 2}},
      {"the writer fails, then the holder writes both", Holder::WritesAfter, {1, 2}},
      {"the writer fails, then the held frame goes to a table file",
       Holder::HasATableFileAfter,
       {1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    const std::string path = dir.path("log");
    Faults faults;
    faults.write_budget = 0;  // the disk refuses every write
    std::promise<void> write_entered;
    std::promise<void> write_may_fail;
    bool first_write = true;  // write calls run under the log's mutex
    faults.before_write = [&, may_fail = write_may_fail.get_future().share()] {
      if (!std::exchange(first_write, false)) return;
      write_entered.set_value();
      may_fail.wait();
    };
    auto wal = Wal::with_file(
        std::make_unique<FaultyWalFile>(open_posix_wal_file(path).value(), faults), path, 1000);

    wal->enqueue(pending_frame_of(1));
    Status written;
    std::thread writer([&] { written = wal->write_pending(); });
    write_entered.get_future().wait();  // frame 1 is out with the writer
    wal->enqueue(pending_frame_of(2));
    PendingFrames::Taken held = wal->hold_pending();
    EXPECT_EQ(held.records, 1u);
    if (row.holder == Holder::GivesUpFirst) wal->release_pending(std::move(held), false);
    write_may_fail.set_value();
    writer.join();
    ASSERT_FALSE(written.has_value());
    if (row.holder != Holder::GivesUpFirst) {
      if (row.holder == Holder::WritesAfter) faults.write_budget.reset();
      const bool held_written = wal->write_held(held).has_value();
      EXPECT_EQ(held_written, row.holder == Holder::WritesAfter);
      wal->release_pending(std::move(held),
                           held_written || row.holder == Holder::HasATableFileAfter);
    }
    // A frame still queued is not durable: the backlog counts it.
    EXPECT_EQ(wal->backlog_age().has_value(), !wal->pending_empty());

    faults.write_budget.reset();
    ASSERT_TRUE(wal->write_pending().has_value());
    EXPECT_EQ(stamps_in_log(path), row.logged);
    EXPECT_TRUE(wal->pending_empty());
    EXPECT_FALSE(wal->backlog_age().has_value());
  }
}

}  // namespace
}  // namespace nimbrook::storage
