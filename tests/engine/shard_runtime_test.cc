#include "engine/shard_runtime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/fast_write.h"
#include "engine_test_util.h"
#include "hasher.h"
#include "ledger/internal_key.h"
#include "storage/group_wal.h"
#include "storage/wal.h"
#include "test_dir.h"
#include "util/file.h"
#include "util/io_fault.h"

namespace nimbrook::engine {
namespace {

// One shard driven directly through its command handler.
struct ShardFixture {
  explicit ShardFixture(Config c = tiny_config(1)) : config(c) {
    auto manifest = storage::Manifest::load_or_create(dir.root(), 1).value();
    handle = std::make_shared<ManifestHandle>(std::move(manifest));
    reopen();
  }

  void reopen() {
    runtime.reset();
    ShardOpenArgs args;
    args.root = dir.root();
    args.shard_id = 0;
    args.config = config;
    args.hasher = build_hasher();
    args.manifest = handle;
    args.record = handle->manifest.state().shards[0];
    args.block_cache = std::make_shared<storage::BlockCache>(1 << 20);
    args.index_cache = std::make_shared<storage::IndexCache>(64);
    auto opened = ShardRuntime::open(std::move(args));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    runtime = std::move(*opened);
  }

  void run(ShardCommand command) {
    bool stop = false;
    runtime->handle(command, stop);
  }

  Result<std::uint64_t> put(std::string key, Bytes value, std::uint64_t from = 0,
                            std::uint64_t to = kForever) {
    auto [tx, rx] = util::one_slot_channel<Result<std::uint64_t>>();
    run(PutCommand{std::nullopt, std::move(tx), b(key), std::move(value), from, to});
    return rx.recv().value();
  }

  std::optional<std::string> get(std::string key, std::optional<std::uint64_t> as_of = {}) {
    auto outcome = runtime->read_handle().get(b(key), as_of, std::nullopt).value();
    if (!outcome.value) return std::nullopt;
    return str(*outcome.value);
  }

  std::uint64_t visible() const { return runtime->shared()->visible_commit_ts.load(); }
  std::uint64_t wal_size() const {
    return util::read_file(runtime->wal_path()).value().size();
  }

  TestDir dir;
  Config config;
  std::shared_ptr<ManifestHandle> handle;
  std::unique_ptr<ShardRuntime> runtime;
};

TEST(ShardRuntime, PutBatchTakesConsecutiveTimestampsAndAnEmptyBatchWritesNothing) {
  ShardFixture f;
  for (int i = 0; i < 10; ++i) f.put("k" + std::to_string(i), b("v")).value();
  ASSERT_EQ(f.visible(), 10u);
  auto [tx, rx] = util::one_slot_channel<Result<std::vector<std::uint64_t>>>();
  std::vector<WriteBatchItem> items = {{std::nullopt, b("x"), b("1"), 0, kForever},
                                       {5, b("y"), b("2"), 0, kForever},
                                       {std::nullopt, b("z"), b("3"), 0, kForever}};
  f.run(PutBatchCommand{std::move(items), std::move(tx)});
  EXPECT_EQ(rx.recv().value().value(), (std::vector<std::uint64_t>{11, 12, 13}));
  EXPECT_EQ(f.visible(), 13u);
  EXPECT_EQ(f.get("y"), "2");

  const auto size = f.wal_size();
  auto [tx2, rx2] = util::one_slot_channel<Result<std::vector<std::uint64_t>>>();
  f.run(PutBatchCommand{{}, std::move(tx2)});
  EXPECT_TRUE(rx2.recv().value().value().empty());
  EXPECT_EQ(f.wal_size(), size);
  EXPECT_EQ(f.runtime->stats().writes, 13u);
}

std::vector<std::uint64_t> logged_stamps(const std::string& path) {
  std::vector<std::uint64_t> stamps;
  const storage::WalReplay replay = storage::Wal::replay(path).value();
  for (const auto& w : replay.writes) {
    stamps.push_back(ledger::decode_internal_key(w.internal_key).value().commit_ts);
  }
  return stamps;
}

// One shard with the caller-thread path over it and no group-commit
// thread: queued frames reach the log only through the shard's own appends.
struct CallerThreadFixture {
  static Config config() {
    Config c = tiny_config(1);
    c.memtable_max_bytes = 1 << 20;
    return c;
  }
  std::optional<std::uint64_t> fast_put(std::string key, std::string value) {
    return fast.try_fast_put(b(key), b(value), 0, kForever, std::nullopt);
  }
  std::vector<std::uint64_t> logged() const { return logged_stamps(f.runtime->wal_path()); }

  ShardFixture f{config()};
  FastWritePath fast{
      {FastShardState{f.runtime->shared(), config().memtable_max_bytes, f.runtime->wal()}},
      build_hasher()};
};

// Caller-thread puts queue their frames; a put the shard thread takes right
// after (a subscriber, a full memtable, a large record) is logged after
// them, never before: a crash can then only lose a tail of the writes.
TEST(ShardRuntime, PutsOfTheShardThreadAreLoggedAfterTheWritesCallersQueued) {
  CallerThreadFixture t;
  // One frame at a time: a lone queued frame is never old enough for its
  // writer to write it, so it is still queued when the shard thread appends.
  ASSERT_EQ(t.fast_put("a", "1"), 1u);
  EXPECT_TRUE(t.logged().empty());
  ASSERT_EQ(t.f.put("b", b("2")).value(), 2u);
  EXPECT_EQ(t.logged(), (std::vector<std::uint64_t>{1, 2}));

  ASSERT_EQ(t.fast_put("c", "3"), 3u);
  auto [tx, rx] = util::one_slot_channel<Result<std::vector<std::uint64_t>>>();
  t.f.run(PutBatchCommand{{{std::nullopt, b("d"), b("4"), 0, kForever},
                           {std::nullopt, b("e"), b("5"), 0, kForever}},
                          std::move(tx)});
  EXPECT_EQ(rx.recv().value().value(), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(t.logged(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(t.f.runtime->wal()->pending_empty());
}

// A caller-thread put whose shard's oldest unsynced write is older than
// the bound makes that backlog durable before it returns, even when no
// group-commit thread gets to it.
TEST(ShardRuntime, ACallerThreadPutWaitsOnceItsShardsBacklogPassesTheBound) {
  CallerThreadFixture t;
  ASSERT_EQ(t.fast_put("a", "1"), 1u);
  EXPECT_TRUE(t.logged().empty());
  std::this_thread::sleep_for(storage::kMaxUnsyncedAge + std::chrono::milliseconds(1));
  ASSERT_EQ(t.fast_put("b", "2"), 2u);
  EXPECT_EQ(t.logged(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(t.f.runtime->wal()->backlog_age().has_value());
  EXPECT_EQ(t.f.runtime->wal()->records_since_sync(), 0u);
}

TEST(ShardRuntime, AFailedLogAppendConsumesItsTimestamp) {
  Config c = tiny_config(1);
  c.memtable_max_bytes = 1 << 30;
  ShardFixture f(c);
  auto first = f.put("a", b("1")).value();
  // The log refuses a record over its 64 MiB frame limit before writing anything.
  auto refused = f.put("big", Bytes(64u << 20, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(f.get("big").has_value());
  EXPECT_EQ(f.put("b", b("2")).value(), first + 2);
}

TEST(ShardRuntime, APutWhoseFlushFailsIsStoredAndItsErrorSaysSoAsData) {
  Config c = tiny_config(1);
  c.compaction_l0_threshold = 100;
  ShardFixture f(c);
  const std::size_t n = 1024 / 2 - 11 - 17;  // two such puts fill the memtable
  ASSERT_TRUE(f.put("a", Bytes(n, 'x')).has_value());
  util::set_io_fault_hook([](util::IoOp op, std::string_view path) {
    return op == util::IoOp::Write && path.ends_with(".sst") ? ENOSPC : 0;
  });
  auto flushed = f.put("b", Bytes(n, 'y'));
  util::set_io_fault_hook({});
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(flushed.error().write_stored()) << flushed.error().to_string();
  EXPECT_EQ(f.get("b"), std::string(n, 'y'));

  // A put refused before it is logged is not stored, and says so.
  auto refused = f.put("big", Bytes(64u << 20, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().write_stored());
  EXPECT_FALSE(f.get("big").has_value());
}

TEST(ShardRuntime, SubscribersGetMatchingPutsUntilTheirReceiverIsGone) {
  ShardFixture f;
  auto [tx, rx] = util::unbounded_channel<ChangeEvent>();
  f.run(SubscribeCommand{std::move(tx), b("a")});
  EXPECT_TRUE(f.runtime->shared()->has_subscribers.load());
  f.put("a", b("1")).value();
  f.put("ab", b("2")).value();
  f.put("b", b("3")).value();
  auto e1 = rx.try_recv().value();
  auto e2 = rx.try_recv().value();
  EXPECT_EQ(str(e1.key), "a");
  EXPECT_EQ(str(e2.key), "ab");
  EXPECT_EQ(str(e2.value), "2");
  EXPECT_FALSE(rx.try_recv().has_value());
  { auto gone = std::move(rx); }
  f.put("b", b("4")).value();   // not matching: the dead subscriber stays
  f.put("ax", b("5")).value();  // matching: the failed send removes it
  EXPECT_TRUE(f.runtime->shared()->has_subscribers.load());
}

TEST(ShardRuntime, ReachingTheMemtableLimitExactlyFlushesAndEmptiesTheLog) {
  Config c = tiny_config(1);
  c.compaction_l0_threshold = 100;
  ShardFixture f(c);
  // Each entry costs key (1 + 10) + stored value (16 + 1 + n) bytes.
  const std::size_t n = 1024 / 2 - 11 - 17;
  f.put("a", Bytes(n, 'x')).value();
  EXPECT_EQ(f.runtime->stats().flushes, 0u);
  EXPECT_GT(f.wal_size(), 0u);
  f.put("b", Bytes(n, 'y')).value();
  EXPECT_EQ(f.runtime->stats().flushes, 1u);
  EXPECT_EQ(f.wal_size(), 0u);
  EXPECT_TRUE(util::path_exists(f.dir.path("shard-0/l0-1.sst")).value());
  std::lock_guard lock(f.handle->mu);
  EXPECT_EQ(f.handle->manifest.state().shards[0].l0_files, std::vector<std::string>{"l0-1.sst"});
}

// The bytes a scan is taken to read: the prefix's entries in the memtable,
// and of a table file only the blocks that may hold the prefix, never more
// than the cap.
TEST(ShardRuntime, AScanByteEstimateCountsWhatMayHoldThePrefixUpToTheCap) {
  Config c = tiny_config(1);
  c.memtable_max_bytes = 1 << 20;
  c.sstable_block_bytes = 512;
  c.compaction_l0_threshold = 100;
  ShardFixture f(c);
  for (int i = 0; i < 300; ++i) f.put("a/" + std::to_string(1000 + i), Bytes(100, 'x')).value();
  f.put("m/1", Bytes(10, 'y')).value();
  for (int i = 0; i < 300; ++i) f.put("z/" + std::to_string(1000 + i), Bytes(100, 'x')).value();
  const ShardReadHandle reader = f.runtime->read_handle();
  // In the memtable: key (3 + 10) and stored value (16 + 1 + 10) bytes.
  EXPECT_EQ(reader.scan_bytes_estimate(b("m/"), UINT64_MAX), 40u);
  EXPECT_EQ(reader.scan_bytes_estimate(b("a/"), 1000), 1000u);

  ASSERT_TRUE(f.runtime->flush_active_memtable().has_value());
  const std::uint64_t file_bytes = util::read_file(f.dir.path("shard-0/l0-1.sst")).value().size();
  const std::uint64_t one_prefix = reader.scan_bytes_estimate(b("m/"), UINT64_MAX);
  EXPECT_GT(one_prefix, 0u);
  EXPECT_LE(one_prefix, 2u * (512 + 64));  // the block holding it, and the next one
  EXPECT_GT(reader.scan_bytes_estimate(b(""), UINT64_MAX), file_bytes / 2);
  EXPECT_EQ(reader.scan_bytes_estimate(b(""), 1000), 1000u);
  EXPECT_EQ(reader.scan_bytes_estimate(b("zz"), UINT64_MAX), 0u);  // past the file's keys
}

TEST(ShardRuntime, FlushOfAnEmptyMemtableCreatesNoFile) {
  ShardFixture f;
  ASSERT_TRUE(f.runtime->flush_active_memtable().has_value());
  EXPECT_EQ(f.runtime->stats().flushes, 0u);
  EXPECT_FALSE(util::path_exists(f.dir.path("shard-0/l0-1.sst")).value());
}

TEST(ShardRuntime, InlineRiskRecordsTakeTheNextTimestampWithoutBeingVisible) {
  Config c = tiny_config(1);
  c.inline_risk_scoring = true;
  c.memtable_max_bytes = 1 << 20;
  ShardFixture f(c);
  auto ts = f.put("k", b("critical error: unauthorized")).value();
  EXPECT_EQ(f.visible(), ts);
  const std::string risk_key = "__ai/risk/6b/" + std::to_string(ts);
  EXPECT_FALSE(f.get(risk_key).has_value());
  EXPECT_EQ(f.get(risk_key, ts + 1), "{\"risk\":1.0000,\"source_ts\":" + std::to_string(ts) + "}");
  EXPECT_EQ(f.put("other", b("calm")).value(), ts + 2);
  auto ai = f.put("__ai/x", b("critical error")).value();
  EXPECT_FALSE(f.get("__ai/risk/5f5f61692f78/" + std::to_string(ai), ai + 5).has_value());
}

TEST(ShardRuntime, ReopenResumesAboveTheWatermarkAndTheLog) {
  ShardFixture f;
  std::uint64_t last = 0;
  for (int i = 0; i < 40; ++i) last = f.put("k" + std::to_string(i), Bytes(30, 'v')).value();
  EXPECT_GT(f.runtime->stats().flushes, 0u);
  f.reopen();
  EXPECT_EQ(f.visible(), last);
  EXPECT_EQ(f.put("z", b("1")).value(), last + 1);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(f.get("k" + std::to_string(i)).has_value()) << i;
}

TEST(ShardRuntime, ALogRecordWithAnUndecodableKeyIsSkippedAtReplay) {
  ShardFixture f;
  f.put("good", b("1")).value();
  {
    auto wal = storage::Wal::open(f.runtime->wal_path(), 1).value();
    ASSERT_TRUE(wal->append(ledger::FactWrite{std::nullopt, std::nullopt, b("short"),
                                              b("not a fact value")}).has_value());
  }
  f.reopen();
  EXPECT_EQ(f.get("good"), "1");
  EXPECT_EQ(f.put("next", b("2")).value(), 2u);
}

}  // namespace
}  // namespace nimbrook::engine
