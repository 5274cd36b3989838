#include "storage/group_wal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "error_log_lines.h"
#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "test_dir.h"

namespace nimbrook::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_for(std::uint64_t ts) {
  const Bytes key{'k'};
  const Bytes value{'v'};
  return encode_record_frame(ledger::encode_internal_key(key, ts),
                             ledger::FactValue::encode(0, 10, value), std::nullopt, std::nullopt)
      .value();
}

std::vector<std::uint64_t> group_logged_stamps(const std::string& path) {
  std::vector<std::uint64_t> stamps;
  const WalReplay replay = Wal::replay(path).value();
  for (const auto& w : replay.writes) {
    stamps.push_back(ledger::decode_internal_key(w.internal_key).value().commit_ts);
  }
  return stamps;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {  // up to 10 s: a loaded machine syncs slowly
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(GroupWal, QueuedFramesReachTheLogInQueueOrder) {
  TestDir dir;
  std::shared_ptr<Wal> wal = Wal::open(dir.path("0.wal"), 128).value();
  auto thread = DurabilityThread::spawn({wal}, 1000).value();
  for (std::uint64_t ts = 1; ts <= 5; ++ts) wal->enqueue(frame_for(ts));
  EXPECT_TRUE(eventually([&] { return group_logged_stamps(dir.path("0.wal")).size() == 5; }));
  EXPECT_EQ(group_logged_stamps(dir.path("0.wal")), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(eventually([&] { return !wal->backlog_age().has_value(); }));
}

TEST(GroupWal, AHeldQueueKeepsItsFramesUntilReleased) {
  TestDir dir;
  std::shared_ptr<Wal> w0 = Wal::open(dir.path("0.wal"), 128).value();
  std::shared_ptr<Wal> w1 = Wal::open(dir.path("1.wal"), 128).value();
  w0->enqueue(frame_for(1));
  auto taken = w0->hold_pending();
  EXPECT_EQ(taken.records, 1u);  // the holder writes these itself
  // Started only now, the thread cannot have taken frame 1 first.
  auto thread = DurabilityThread::spawn({w0, w1}, 200).value();
  w0->enqueue(frame_for(2));
  w1->enqueue(frame_for(3));
  EXPECT_TRUE(eventually([&] { return group_logged_stamps(dir.path("1.wal")).size() == 1; }));
  EXPECT_TRUE(group_logged_stamps(dir.path("0.wal")).empty());
  w0->release_pending(std::move(taken), true);
  EXPECT_TRUE(eventually([&] { return group_logged_stamps(dir.path("0.wal")).size() == 1; }));
  EXPECT_EQ(group_logged_stamps(dir.path("0.wal")), std::vector<std::uint64_t>{2});
}

// A real file whose writes or syncs fail, or whose syncs stall, while the
// switches say so; the test flips them from its own thread.
struct Switches {
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_syncs{false};
  std::atomic<bool> stall_syncs{false};
};

class SwitchedFile final : public WalFile {
 public:
  SwitchedFile(std::unique_ptr<WalFile> inner, Switches& switches)
      : inner_(std::move(inner)), switches_(switches) {}
  Result<std::size_t> write_some(std::span<const std::uint8_t> data) override {
    if (switches_.fail_writes) return fail(NimbrookError::io("injected write failure"));
    return inner_->write_some(data);
  }
  Status sync_data() override {
    while (switches_.stall_syncs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (switches_.fail_syncs) return fail(NimbrookError::io("injected sync failure"));
    return inner_->sync_data();
  }
  Status truncate(std::uint64_t length) override { return inner_->truncate(length); }
  Result<std::uint64_t> size() override { return inner_->size(); }

 private:
  std::unique_ptr<WalFile> inner_;
  Switches& switches_;
};

std::shared_ptr<Wal> switched_wal(const std::string& path, Switches& switches) {
  return Wal::with_file(
      std::make_unique<SwitchedFile>(open_posix_wal_file(path).value(), switches), path, 128);
}

// A failed write or sync is logged once, naming the step, the shard and the
// system's text; the frames stay queued and are written once the file works.
TEST(GroupWal, FramesOfAFailedWriteOrSyncAreKeptAndWrittenLater) {
  struct Row {
    const char* name;
    bool in_sync;
    std::string logged;
  };
  for (const Row& row : {Row{"write", false, "group WAL write failed for shard 1: injected write failure"},
                         Row{"sync", true, "group WAL sync failed for shard 1: injected sync failure"}}) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    test_support::ErrorLogLines errors;
    Switches switches;
    std::atomic<bool>& broken = row.in_sync ? switches.fail_syncs : switches.fail_writes;
    broken = true;
    std::shared_ptr<Wal> healthy = Wal::open(dir.path("0.wal"), 128).value();
    std::shared_ptr<Wal> wal = switched_wal(dir.path("1.wal"), switches);
    auto thread = DurabilityThread::spawn({healthy, wal}, 200).value();
    wal->enqueue(frame_for(1));
    wal->enqueue(frame_for(2));
    // Between a take and its put-back the queue is empty; the log's failure
    // shows that a write was tried and failed.
    ASSERT_TRUE(eventually([&] { return wal->failed(); }));
    EXPECT_TRUE(group_logged_stamps(dir.path("1.wal")).empty());
    wal->enqueue(frame_for(3));
    broken = false;
    thread->shutdown();
    EXPECT_EQ(group_logged_stamps(dir.path("1.wal")), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(errors.lines(), std::vector<std::string>{row.logged});
  }
}

TEST(GroupWal, ShardsAreSyncedWithoutWaitingForEachOther) {
  TestDir dir;
  Switches switches;
  switches.stall_syncs = true;
  std::shared_ptr<Wal> slow = switched_wal(dir.path("0.wal"), switches);
  std::shared_ptr<Wal> other = Wal::open(dir.path("1.wal"), 128).value();
  auto thread = DurabilityThread::spawn({slow, other}, 200).value();
  slow->enqueue(frame_for(1));
  ASSERT_TRUE(eventually([&] { return group_logged_stamps(dir.path("0.wal")).size() == 1; }));
  // Shard 0's sync hangs; shard 1's writes are synced all the same.
  for (std::uint64_t ts = 2; ts <= 4; ++ts) other->enqueue(frame_for(ts));
  EXPECT_TRUE(eventually([&] { return !other->backlog_age().has_value(); }));
  EXPECT_EQ(group_logged_stamps(dir.path("1.wal")), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_TRUE(slow->backlog_age().has_value());
  switches.stall_syncs = false;
  EXPECT_TRUE(eventually([&] { return !slow->backlog_age().has_value(); }));
}

// How often the thread of this process named `name` has blocked so far
// (its voluntary context switches); -1 when there is no such thread.
long long times_blocked(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stoll(line.substr(24));
    }
  }
  return -1;
}

// An idle thread sleeps until a frame is queued: a thread that woke on a
// timer would block again at every tick.
TEST(GroupWal, AnIdleThreadSleepsUntilAFrameIsQueued) {
  TestDir dir;
  std::shared_ptr<Wal> wal = Wal::open(dir.path("0.wal"), 128).value();
  auto thread = DurabilityThread::spawn({wal}, 1000).value();
  wal->enqueue(frame_for(1));
  ASSERT_TRUE(eventually([&] { return !wal->backlog_age().has_value(); }));
  // Back in its wait after the write: it blocks once more at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long long before = times_blocked("nb-gwal-0");
  ASSERT_GE(before, 0) << "no thread named nb-gwal-0";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(times_blocked("nb-gwal-0") - before, 1);
  wal->enqueue(frame_for(2));
  EXPECT_TRUE(eventually([&] { return group_logged_stamps(dir.path("0.wal")).size() == 2; }));
}

TEST(GroupWal, ShutdownWritesEverythingStillQueued) {
  TestDir dir;
  std::shared_ptr<Wal> wal = Wal::open(dir.path("0.wal"), 128).value();
  auto thread = DurabilityThread::spawn({wal}, 1000).value();
  for (std::uint64_t ts = 1; ts <= 100; ++ts) wal->enqueue(frame_for(ts));
  thread->shutdown();
  thread->shutdown();  // a second call does nothing
  EXPECT_EQ(group_logged_stamps(dir.path("0.wal")).size(), 100u);
  EXPECT_TRUE(wal->pending_empty());
}

}  // namespace
}  // namespace nimbrook::storage
