#include "engine/database.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "engine/ai_runtime_control.h"
#include "engine/db_directory.h"
#include "engine/dir_lock.h"
#include "engine/fast_write.h"
#include "engine/fork_guard.h"
#include "engine/put_description.h"
#include "engine/shard_runtime.h"
#include "storage/group_wal.h"
#include "util/file.h"
#include "util/thread.h"
#include "util/worker_pool.h"

namespace nimbrook::engine {

namespace {

// The scan memory a database keeps between scans: enough for the rows and
// row lists of a scan of about a hundred thousand small documents.
constexpr std::size_t kScanPoolBytes = std::size_t{64} << 20;

// The least a scan reads, over all shards, before they are read side by
// side: below it, waking the workers costs about what it saves.
constexpr std::uint64_t kSplitScanBytes = std::uint64_t{256} << 10;

// The memtable memory a database keeps between flushes: the arena of one
// full memtable per shard, and of two at least (an arena holds its entries'
// bytes plus their map nodes, about twice `memtable_max_bytes`). Shards fill
// their memtables at about the same pace, so their flushes come together and
// their next memtables take over what the flushed ones held instead of
// faulting fresh pages in; kept memory never exceeds what full memtables use.
std::size_t memtable_pool_bytes(std::uint64_t memtable_max_bytes, std::uint64_t shard_count) {
  const std::uint64_t arenas = std::max<std::uint64_t>(shard_count, 2);
  const std::uint64_t arena_bytes =
      std::min<std::uint64_t>(memtable_max_bytes, std::numeric_limits<std::size_t>::max() / 2);
  const std::uint64_t cap = std::numeric_limits<std::size_t>::max() / arenas;
  return static_cast<std::size_t>(std::min(arena_bytes * 2, cap) * arenas);
}

// What a scan that ran short of memory could not do.
std::string describe_scan(std::size_t prefix_bytes) {
  return "scan of the keys under a " + std::to_string(prefix_bytes) + "-byte prefix";
}

}  // namespace

// Members are destroyed in reverse order, but ~Database closes explicitly in
// the documented order before any member goes.
class DatabaseImpl {
 public:
  std::string root;
  Config config;
  std::optional<DirLock> lock;
  std::shared_ptr<ManifestHandle> manifest;
  std::shared_ptr<const Hasher> hasher;
  std::vector<util::Sender<ShardCommand>> senders;
  std::vector<ShardReadHandle> readers;
  std::vector<std::shared_ptr<ShardShared>> shared;
  std::vector<std::thread> threads;
  std::unique_ptr<FastWritePath> fast_path;
  std::unique_ptr<storage::DurabilityThread> durability;
  std::unique_ptr<AiRuntimeControl> ai_runtime;
  // Memory that prefix scans reuse from one scan to the next.
  std::shared_ptr<storage::ArenaBlockPool> scan_pool =
      std::make_shared<storage::ArenaBlockPool>(kScanPoolBytes);
  // The threads that read shards side by side for a large scan and judge
  // or rewrite a statement's rows in parts.
  std::unique_ptr<util::WorkerPool> workers;
  std::atomic<std::uint64_t> split_scan_bytes{kSplitScanBytes};
  // The fork generation of the process that opened the database.
  std::uint64_t generation = fork_generation();

  bool in_owner_process() const { return fork_generation() == generation; }
  [[nodiscard]] Status check_owner_process() const;
  [[nodiscard]] Status start_ai_runtime(const AiRuntimeStarter& starter);
  // Every shard's rows of a prefix scan in shard order, each list in key
  // order, their bytes in `into`'s arenas; the first shard's error.
  [[nodiscard]] Result<std::vector<storage::ScanRowList>> scan_shards(
      ByteView prefix, std::optional<std::uint64_t> as_of, std::optional<std::uint64_t> valid_at,
      std::optional<std::uint64_t> limit, bool may_be_large, storage::ScanRows& into);
  void close();
  // The error of a call whose shard thread no longer takes commands: what
  // ended it, and that the database must be reopened.
  NimbrookError shard_gone(std::size_t shard) const;

  // The work of Database's methods of the same names, which turn an
  // allocation failure inside them into OutOfMemory. `at` is set to the
  // index of the item being written.
  [[nodiscard]] Result<std::uint64_t> put(ByteView key, Bytes value, std::uint64_t valid_from,
                                          std::uint64_t valid_to,
                                          std::optional<std::uint64_t> opt_b);
  [[nodiscard]] Result<std::vector<std::uint64_t>> put_many(std::span<const PutItem> items,
                                                            std::size_t& at);
  [[nodiscard]] Result<std::optional<Bytes>> get(ByteView key, std::optional<std::uint64_t> as_of,
                                                 std::optional<std::uint64_t> valid_at);
  [[nodiscard]] Result<std::vector<PrefixScanRow>> scan_prefix(
      ByteView prefix, std::optional<std::uint64_t> as_of, std::optional<std::uint64_t> valid_at,
      std::optional<std::uint64_t> limit);
  [[nodiscard]] Result<storage::ScanRows> scan_prefix_rows(ByteView prefix,
                                                           std::optional<std::uint64_t> as_of,
                                                           std::optional<std::uint64_t> valid_at,
                                                           std::optional<std::uint64_t> limit,
                                                           bool may_be_large);
  [[nodiscard]] Result<GetExplain> explain_get(ByteView key, std::optional<std::uint64_t> as_of,
                                               std::optional<std::uint64_t> valid_at);
  [[nodiscard]] Result<DatabaseStats> stats();

  // The two ways of one put (see Database::put): the caller-thread path,
  // nothing when it declines (or does not exist); the shard thread.
  std::optional<std::uint64_t> try_fast_put(ByteView key, std::uint64_t hash, ByteView value,
                                            std::uint64_t valid_from, std::uint64_t valid_to,
                                            std::optional<std::uint64_t> opt_b);
  [[nodiscard]] Result<std::uint64_t> shard_put(ByteView key, std::uint64_t hash, Bytes value,
                                                std::uint64_t valid_from, std::uint64_t valid_to,
                                                std::optional<std::uint64_t> opt_b);
};

Status DatabaseImpl::start_ai_runtime(const AiRuntimeStarter& starter) {
  // Set before the subscriptions are even queued: a caller-thread put right
  // after open would otherwise commit unannounced.
  for (auto& s : shared) s->has_subscribers.store(true, std::memory_order_release);
  auto [events_tx, events_rx] = util::unbounded_channel<ChangeEvent>();
  for (auto& sender : senders) {
    ignore_error(sender.send(SubscribeCommand{events_tx, {}}),
                 "a shard thread that is gone announces nothing");
  }
  // From here on only the shards hold senders: the runtime sees the channel
  // close once every shard has ended.
  { auto dropped = std::move(events_tx); }
  AiRuntimeInputs inputs{std::move(events_rx), senders, hasher, config.clone()};
  ai_runtime = NB_TRY(starter(std::move(inputs)));
  return {};
}

Status DatabaseImpl::check_owner_process() const {
  if (in_owner_process()) [[likely]] return {};
  return fail(NimbrookError::io("database " + root +
                                " was opened by the process this one was forked from; a forked "
                                "child cannot use it (it may open the directory itself once that "
                                "process has closed it)"));
}

void DatabaseImpl::close() {
  if (fast_path) {
    fast_path->disable();
    // A caller-thread put that passed its check before the switch finishes
    // under its shard's commit mutex; waiting for each mutex once makes sure
    // every queued frame is there before the queue is drained.
    for (auto& s : shared) std::lock_guard barrier(s->commit_mu);
  }
  if (durability) durability->shutdown();
  // The runtime writes its last records back before the shards stop.
  if (ai_runtime) {
    ai_runtime->stop();
    ai_runtime.reset();
  }
  for (auto& sender : senders) {
    try {
      ignore_error(sender.send(ShutdownCommand{}), "a shard thread that is gone needs no shutdown");
    } catch (const std::bad_alloc&) {
      // Dropping the sender below ends the thread all the same (without the
      // shutdown's sync and manifest save: the log keeps the writes).
    }
  }
  // Queued behind any shutdown, the channels' close ends every thread.
  senders.clear();
  for (auto it = threads.rbegin(); it != threads.rend(); ++it) {
    if (it->joinable()) it->join();
  }
  threads.clear();
}

NimbrookError DatabaseImpl::shard_gone(std::size_t shard) const {
  std::string why;
  {
    std::lock_guard lock(shared[shard]->ended_mu);
    why = shared[shard]->ended_because;
  }
  return NimbrookError::io("shard " + std::to_string(shard) + " stopped: its thread ended" +
                           (why.empty() ? std::string() : " (" + why + ")") +
                           "; the database must be reopened");
}

Database::Database(std::unique_ptr<DatabaseImpl> impl) : impl_(std::move(impl)) {}

Database::~Database() {
  if (!impl_) return;
  if (!impl_->in_owner_process()) {
    // A forked child has none of the threads, and locks other threads held
    // at the fork stay held: closing could only hang or write into the
    // parent's files. Its copy is left as it is, deliberately leaked.
    static_cast<void>(impl_.release());
    return;
  }
  impl_->close();
}

Status Database::check_owner_process() const { return impl_->check_owner_process(); }

namespace {

// Stops what a failed open has started: closing the command channels ends
// each shard thread, which is then joined, so the open can be retried.
struct OpenGuard {
  DatabaseImpl* impl;
  ~OpenGuard() {
    if (impl != nullptr) impl->close();
  }
};

}  // namespace

Result<std::unique_ptr<Database>> Database::open(const std::string& given_path, Config config,
                                                 const AiRuntimeStarter& start_ai_runtime) {
  return catch_out_of_memory(
      [&] { return "opening the database at " + given_path; },
      [&] { return open_unguarded(given_path, std::move(config), start_ai_runtime); }, "open");
}

Result<std::unique_ptr<Database>> Database::open_unguarded(
    const std::string& given_path, Config config, const AiRuntimeStarter& start_ai_runtime) {
  NB_TRY(config.validate());
  NB_TRY(check_open_file_limit(config.shard_count));
  // Every file of the database is named from this one absolute root.
  const std::string path = NB_TRY(absolute_path(given_path));
  if (config.ai_runtime_enabled && !start_ai_runtime) {
    return fail(NimbrookError::feature_not_enabled(
        "ai_runtime_enabled needs the AI runtime, and this open was given none"));
  }
  const bool existed = NB_TRY(util::path_exists(path));
  NB_TRY(util::create_dirs(path));
  if (!existed) NB_TRY(util::sync_dir(util::parent_dir(path)));

  auto impl = std::make_unique<DatabaseImpl>();
  impl->root = path;
  impl->config = config.clone();
  impl->lock = NB_TRY(DirLock::acquire(path));

  NB_TRY(refuse_lost_manifest(path));
  storage::Manifest manifest = NB_TRY(storage::Manifest::load_or_create(path, config.shard_count));
  const std::size_t stored_shards = manifest.state().shards.size();
  if (stored_shards != config.shard_count) {
    return fail(NimbrookError::manifest_format("manifest shard count " +
                                               std::to_string(stored_shards) +
                                               " != config shard count " +
                                               std::to_string(config.shard_count)));
  }
  NB_TRY(check_shard_directories(path, manifest.state()));
  impl->manifest = std::make_shared<ManifestHandle>(std::move(manifest));
  impl->hasher = build_hasher();
  auto block_cache = std::make_shared<storage::BlockCache>(config.block_cache_bytes);
  auto index_cache = std::make_shared<storage::IndexCache>(config.index_cache_entries);
  impl->workers = std::make_unique<util::WorkerPool>("nb-work-", config.shard_count - 1);
  auto memtable_pool = std::make_shared<storage::ArenaBlockPool>(
      memtable_pool_bytes(config.memtable_max_bytes, config.shard_count));

  NB_TRY(create_shard_dirs(path, config.shard_count));
  OpenGuard guard{impl.get()};
  // Room first: a started thread whose handle could not be kept would end
  // the process when the handle is dropped.
  impl->threads.reserve(config.shard_count);
  std::vector<std::shared_ptr<storage::Wal>> logs;
  for (std::uint64_t i = 0; i < config.shard_count; ++i) {
    auto [sender, receiver] = util::unbounded_channel<ShardCommand>();
    ShardOpenArgs args;
    args.root = path;
    args.shard_id = i;
    args.config = config.clone();
    args.hasher = impl->hasher;
    args.manifest = impl->manifest;
    {
      std::lock_guard lock(impl->manifest->mu);
      args.record = impl->manifest->manifest.state().shards[i];
    }
    args.block_cache = block_cache;
    args.index_cache = index_cache;
    args.memtable_pool = memtable_pool;
    std::shared_ptr<ShardRuntime> runtime = NB_TRY(ShardRuntime::open(std::move(args)));
    logs.push_back(runtime->wal());
    impl->readers.push_back(runtime->read_handle());
    impl->shared.push_back(runtime->shared());
    impl->threads.push_back(NB_TRY(util::spawn_named(
        "nb-shard-" + std::to_string(i),
        [runtime, rx = std::make_shared<util::Receiver<ShardCommand>>(std::move(receiver))]() mutable {
          runtime->run(std::move(*rx));
        })));
    impl->senders.push_back(std::move(sender));
  }

  if (config.ai_runtime_enabled) NB_TRY(impl->start_ai_runtime(start_ai_runtime));

  if (config.group_commit_enabled) {
    std::vector<FastShardState> fast;
    for (std::size_t i = 0; i < impl->shared.size(); ++i) {
      fast.push_back({impl->shared[i], config.memtable_max_bytes, logs[i]});
    }
    impl->fast_path = std::make_unique<FastWritePath>(std::move(fast), impl->hasher);
    FastWritePath* path_switch = impl->fast_path.get();
    // Should a group-commit thread ever end, puts go through the shard
    // threads, which report log failures to their callers.
    impl->durability = NB_TRY(storage::DurabilityThread::spawn(
        std::move(logs), config.group_commit_interval_us,
        [path_switch] { path_switch->disable(); }));
  }

  // The guard stays until the Database that closes everything on its own
  // exists: short of memory for it, the guard closes what was started.
  std::unique_ptr<Database> db(new Database(std::move(impl)));
  guard.impl = nullptr;
  return db;
}

std::optional<std::uint64_t> DatabaseImpl::try_fast_put(ByteView key, std::uint64_t hash,
                                                        ByteView value, std::uint64_t valid_from,
                                                        std::uint64_t valid_to,
                                                        std::optional<std::uint64_t> opt_b) {
  if (!fast_path) return std::nullopt;
  return fast_path->try_fast_put(key, hash, value, valid_from, valid_to, opt_b);
}

Result<std::uint64_t> DatabaseImpl::shard_put(ByteView key, std::uint64_t hash, Bytes value,
                                              std::uint64_t valid_from, std::uint64_t valid_to,
                                              std::optional<std::uint64_t> opt_b) {
  const std::size_t shard = hash % senders.size();
  auto [reply_tx, reply_rx] = util::one_slot_channel<Result<std::uint64_t>>();
  PutCommand put{opt_b, std::move(reply_tx), Bytes(key.begin(), key.end()), std::move(value),
                 valid_from, valid_to};
  if (!senders[shard].send(std::move(put))) return fail(shard_gone(shard));
  auto answer = reply_rx.recv();
  if (!answer) return fail(shard_gone(shard));
  return std::move(*answer);
}

Result<std::uint64_t> DatabaseImpl::put(ByteView key, Bytes value, std::uint64_t valid_from,
                                        std::uint64_t valid_to,
                                        std::optional<std::uint64_t> opt_b) {
  NB_TRY(check_owner_process());
  const std::uint64_t hash = hasher->hash64(key);
  if (auto ts = try_fast_put(key, hash, value, valid_from, valid_to, opt_b)) return *ts;
  return shard_put(key, hash, std::move(value), valid_from, valid_to, opt_b);
}

Result<std::uint64_t> Database::put(ByteView key, Bytes value, std::uint64_t valid_from,
                                    std::uint64_t valid_to, std::optional<std::uint64_t> opt_b) {
  const std::size_t value_bytes = value.size();  // `value` moves on its way
  return catch_out_of_memory(
      [&] { return describe_put(key.size(), value_bytes); },
      [&] { return impl_->put(key, std::move(value), valid_from, valid_to, opt_b); }, "put");
}

Result<std::vector<std::uint64_t>> DatabaseImpl::put_many(std::span<const PutItem> items,
                                                          std::size_t& at) {
  NB_TRY(check_owner_process());
  std::vector<std::uint64_t> stamps;
  stamps.reserve(items.size());
  for (at = 0; at < items.size(); ++at) {
    const PutItem& item = items[at];
    const std::uint64_t hash = hasher->hash64(item.key);
    if (auto ts =
            try_fast_put(item.key, hash, item.value, item.valid_from, item.valid_to, item.opt_b)) {
      stamps.push_back(*ts);
      continue;
    }
    stamps.push_back(NB_TRY(shard_put(item.key, hash, Bytes(item.value.begin(), item.value.end()),
                                      item.valid_from, item.valid_to, item.opt_b)));
  }
  return stamps;
}

Result<std::vector<std::uint64_t>> Database::put_many(std::span<const PutItem> items) {
  std::size_t at = 0;  // the item being written
  return catch_out_of_memory(
      [&] {
        if (at >= items.size()) return "put of " + std::to_string(items.size()) + " items";
        return describe_put(items[at].key.size(), items[at].value.size()) + " (item " +
               std::to_string(at + 1) + " of " + std::to_string(items.size()) + ")";
      },
      [&] { return impl_->put_many(items, at); }, "put");
}

Result<std::optional<Bytes>> DatabaseImpl::get(ByteView key, std::optional<std::uint64_t> as_of,
                                               std::optional<std::uint64_t> valid_at) {
  NB_TRY(check_owner_process());
  const std::uint64_t hash = hasher->hash64(key);
  auto outcome = NB_TRY(readers[hash % readers.size()].get(key, hash, as_of, valid_at));
  return std::move(outcome.value);
}

Result<std::optional<Bytes>> Database::get(ByteView key, std::optional<std::uint64_t> as_of,
                                           std::optional<std::uint64_t> valid_at) {
  return catch_out_of_memory([&] { return "get of a " + std::to_string(key.size()) + "-byte key"; },
                             [&] { return impl_->get(key, as_of, valid_at); }, "get");
}

Result<std::vector<PrefixScanRow>> DatabaseImpl::scan_prefix(ByteView prefix,
                                                             std::optional<std::uint64_t> as_of,
                                                             std::optional<std::uint64_t> valid_at,
                                                             std::optional<std::uint64_t> limit) {
  const storage::ScanRows scanned =
      NB_TRY(scan_prefix_rows(prefix, as_of, valid_at, limit, /*may_be_large=*/true));
  std::vector<PrefixScanRow> rows;
  rows.reserve(scanned.rows.size());
  for (const storage::ScanRow& row : scanned.rows) {
    rows.push_back({Bytes(row.key.begin(), row.key.end()), Bytes(row.value.begin(), row.value.end()),
                    row.commit_ts});
  }
  return rows;
}

Result<std::vector<PrefixScanRow>> Database::scan_prefix(ByteView prefix,
                                                         std::optional<std::uint64_t> as_of,
                                                         std::optional<std::uint64_t> valid_at,
                                                         std::optional<std::uint64_t> limit) {
  return catch_out_of_memory([&] { return describe_scan(prefix.size()); },
                             [&] { return impl_->scan_prefix(prefix, as_of, valid_at, limit); },
                             "scan");
}

util::WorkerPool& Database::worker_pool() { return *impl_->workers; }

void Database::set_split_scan_bytes(std::uint64_t bytes) {
  impl_->split_scan_bytes.store(bytes, std::memory_order_relaxed);
}

Result<std::vector<storage::ScanRowList>> DatabaseImpl::scan_shards(
    ByteView prefix, std::optional<std::uint64_t> as_of, std::optional<std::uint64_t> valid_at,
    std::optional<std::uint64_t> limit, bool may_be_large, storage::ScanRows& into) {
  std::vector<storage::ScanRowList> per_shard;
  per_shard.reserve(readers.size());
  // The shards are read side by side only when they hold enough to read.
  const std::uint64_t split_from = split_scan_bytes.load(std::memory_order_relaxed);
  bool split = may_be_large && readers.size() > 1;
  if (split) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < readers.size() && bytes < split_from; ++i) {
      bytes += readers[i].scan_bytes_estimate(prefix, split_from - bytes);
    }
    split = bytes >= split_from;
  }
  if (!split) {
    for (const ShardReadHandle& reader : readers) {
      per_shard.push_back(NB_TRY(reader.scan_prefix(prefix, as_of, valid_at, limit, *into.arena)));
    }
    return per_shard;
  }
  // An arena serves one thread: every shard but the first gets its own.
  std::vector<storage::Arena*> arenas{into.arena.get()};
  for (std::size_t i = 1; i < readers.size(); ++i) {
    into.more_arenas.push_back(std::make_unique<storage::Arena>(scan_pool));
    arenas.push_back(into.more_arenas.back().get());
  }
  std::vector<std::optional<Result<storage::ScanRowList>>> got(readers.size());
  workers->run(readers.size(), [&](std::size_t i) {
    got[i].emplace(readers[i].collect_prefix(prefix, as_of, valid_at, limit, *arenas[i]));
  });
  // As if the shards were read one after another: every shard up to the
  // first that failed counts a scan, and that shard's error is returned.
  for (std::size_t i = 0; i < readers.size(); ++i) {
    readers[i].count_scan();
    per_shard.push_back(NB_TRY(std::move(*got[i])));
  }
  return per_shard;
}

Result<storage::ScanRows> DatabaseImpl::scan_prefix_rows(ByteView prefix,
                                                         std::optional<std::uint64_t> as_of,
                                                         std::optional<std::uint64_t> valid_at,
                                                         std::optional<std::uint64_t> limit,
                                                         bool may_be_large) {
  NB_TRY(check_owner_process());
  storage::ScanRows merged(scan_pool);
  if (limit && *limit == 0) return merged;
  const std::vector<storage::ScanRowList> per_shard =
      NB_TRY(scan_shards(prefix, as_of, valid_at, limit, may_be_large, merged));
  std::size_t total = 0;
  for (const storage::ScanRowList& rows : per_shard) total += rows.size();
  // Each shard's rows are in key order: merge them, taking from the lower
  // shard first among equal keys (what a stable sort of the concatenation does).
  merged.rows.reserve(limit ? std::min<std::uint64_t>(*limit, total) : total);
  std::vector<std::size_t> next(per_shard.size(), 0);
  while (!limit || merged.rows.size() < *limit) {
    std::optional<std::size_t> from;
    for (std::size_t shard = 0; shard < per_shard.size(); ++shard) {
      if (next[shard] == per_shard[shard].size()) continue;
      if (!from || storage::BytesLess::less(per_shard[shard][next[shard]].key,
                                            per_shard[*from][next[*from]].key)) {
        from = shard;
      }
    }
    if (!from) break;
    merged.rows.push_back(per_shard[*from][next[*from]++]);
  }
  return merged;
}

Result<storage::ScanRows> Database::scan_prefix_rows(ByteView prefix,
                                                     std::optional<std::uint64_t> as_of,
                                                     std::optional<std::uint64_t> valid_at,
                                                     std::optional<std::uint64_t> limit,
                                                     bool may_be_large) {
  return catch_out_of_memory(
      [&] { return describe_scan(prefix.size()); },
      [&] { return impl_->scan_prefix_rows(prefix, as_of, valid_at, limit, may_be_large); },
      "scan");
}

Result<GetExplain> DatabaseImpl::explain_get(ByteView key, std::optional<std::uint64_t> as_of,
                                             std::optional<std::uint64_t> valid_at) {
  NB_TRY(check_owner_process());
  const std::uint64_t hash = hasher->hash64(key);
  const std::size_t shard = hash % readers.size();
  auto outcome = NB_TRY(readers[shard].get(key, hash, as_of, valid_at));
  return GetExplain{shard, outcome.bloom_hit, outcome.sstable_block, outcome.commit_ts_used};
}

Result<GetExplain> Database::explain_get(ByteView key, std::optional<std::uint64_t> as_of,
                                         std::optional<std::uint64_t> valid_at) {
  return catch_out_of_memory(
      [&] { return "EXPLAIN of a get of a " + std::to_string(key.size()) + "-byte key"; },
      [&] { return impl_->explain_get(key, as_of, valid_at); }, "EXPLAIN get");
}

Result<DatabaseStats> DatabaseImpl::stats() {
  NB_TRY(check_owner_process());
  DatabaseStats total;
  total.shard_count = config.shard_count;
  for (std::size_t shard = 0; shard < senders.size(); ++shard) {
    auto [reply_tx, reply_rx] = util::one_slot_channel<ShardStats>();
    if (!senders[shard].send(StatsCommand{std::move(reply_tx)})) return fail(shard_gone(shard));
    auto shard_stats = reply_rx.recv();
    if (!shard_stats) return fail(shard_gone(shard));
    total += *shard_stats;
  }
  // Reads taken on the caller's thread are counted beside the shard threads.
  for (const auto& s : shared) {
    total += ShardStats{.reads = s->reads.load(std::memory_order_relaxed),
                        .bloom_negatives = s->bloom_negatives.load(std::memory_order_relaxed),
                        .block_reads = s->block_reads.load(std::memory_order_relaxed)};
  }
  return total;
}

Result<DatabaseStats> Database::stats() {
  return catch_out_of_memory([] { return std::string("reading the storage statistics"); },
                             [&] { return impl_->stats(); }, "statistics");
}

const Config& Database::config() const { return impl_->config; }
const std::string& Database::root() const { return impl_->root; }

}  // namespace nimbrook::engine
