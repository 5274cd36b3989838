#include "storage/group_wal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

std::vector<std::uint64_t> logged_stamps(const std::string& path) {
  std::vector<std::uint64_t> stamps;
  const WalReplay replay = Wal::replay(path).value();
  for (const auto& w : replay.writes) {
    stamps.push_back(ledger::decode_internal_key(w.internal_key).value().commit_ts);
  }
  return stamps;
}

// Fails every write while `broken` is set; otherwise a real file.
class SwitchableFile final : public WalFile {
 public:
  SwitchableFile(std::unique_ptr<WalFile> inner, std::atomic<bool>& broken)
      : inner_(std::move(inner)), broken_(broken) {}
  Result<std::size_t> write_some(std::span<const std::uint8_t> data) override {
    if (broken_) return fail(NimbrookError::io("injected write failure"));
    return inner_->write_some(data);
  }
  Status sync_data() override { return inner_->sync_data(); }
  Status truncate(std::uint64_t length) override { return inner_->truncate(length); }
  Result<std::uint64_t> size() override { return inner_->size(); }

 private:
  std::unique_ptr<WalFile> inner_;
  std::atomic<bool>& broken_;
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {  // up to 10 s: a loaded machine syncs slowly
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(GroupWal, QueuedFramesReachTheLogInQueueOrder) {
  TestDir dir;
  auto queue = std::make_shared<WalBatchQueue>(1);
  std::shared_ptr<Wal> wal = Wal::open(dir.path("0.wal"), 128).value();
  auto thread = DurabilityThread::spawn(queue, {wal}, 1000).value();
  for (std::uint64_t ts = 1; ts <= 5; ++ts) queue->enqueue(0, frame_for(ts));
  EXPECT_TRUE(eventually([&] { return logged_stamps(dir.path("0.wal")).size() == 5; }));
  EXPECT_EQ(logged_stamps(dir.path("0.wal")), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(GroupWal, AHeldShardKeepsItsFramesUntilReleased) {
  TestDir dir;
  auto queue = std::make_shared<WalBatchQueue>(2);
  std::shared_ptr<Wal> w0 = Wal::open(dir.path("0.wal"), 128).value();
  std::shared_ptr<Wal> w1 = Wal::open(dir.path("1.wal"), 128).value();
  queue->enqueue(0, frame_for(1));
  auto taken = queue->hold_and_take(0);
  EXPECT_EQ(taken.records, 1u);  // the holder writes these itself
  // Started only now, the thread cannot have taken frame 1 first.
  auto thread = DurabilityThread::spawn(queue, {w0, w1}, 200).value();
  queue->enqueue(0, frame_for(2));
  queue->enqueue(1, frame_for(3));
  EXPECT_TRUE(eventually([&] { return logged_stamps(dir.path("1.wal")).size() == 1; }));
  EXPECT_TRUE(logged_stamps(dir.path("0.wal")).empty());
  queue->release(0);
  EXPECT_TRUE(eventually([&] { return logged_stamps(dir.path("0.wal")).size() == 1; }));
  EXPECT_EQ(logged_stamps(dir.path("0.wal")), std::vector<std::uint64_t>{2});
}

TEST(GroupWal, FramesOfAFailedWriteAreKeptAndWrittenLater) {
  TestDir dir;
  std::atomic<bool> broken{true};
  auto file = open_posix_wal_file(dir.path("0.wal")).value();
  std::shared_ptr<Wal> wal =
      Wal::with_file(std::make_unique<SwitchableFile>(std::move(file), broken), dir.path("0.wal"), 128);
  auto queue = std::make_shared<WalBatchQueue>(1);
  auto thread = DurabilityThread::spawn(queue, {wal}, 200).value();
  queue->enqueue(0, frame_for(1));
  queue->enqueue(0, frame_for(2));
  // The queue alone cannot show the frames were kept: between a take and its
  // put_back it is empty. The log's failure shows a write was tried and failed.
  ASSERT_TRUE(eventually([&] { return wal->failed(); }));
  EXPECT_TRUE(logged_stamps(dir.path("0.wal")).empty());
  queue->enqueue(0, frame_for(3));
  broken = false;
  thread->shutdown();
  EXPECT_EQ(logged_stamps(dir.path("0.wal")), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(GroupWal, ShutdownWritesEverythingStillQueued) {
  TestDir dir;
  auto queue = std::make_shared<WalBatchQueue>(1);
  std::shared_ptr<Wal> wal = Wal::open(dir.path("0.wal"), 128).value();
  // A long interval: only the shutdown's own drain can write the frames in time.
  auto thread = DurabilityThread::spawn(queue, {wal}, 60'000'000).value();
  for (std::uint64_t ts = 1; ts <= 100; ++ts) queue->enqueue(0, frame_for(ts));
  thread->shutdown();
  thread->shutdown();  // a second call does nothing
  EXPECT_EQ(logged_stamps(dir.path("0.wal")).size(), 100u);
}

}  // namespace
}  // namespace nimbrook::storage
