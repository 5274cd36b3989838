#include "engine/shard_runtime.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "engine/db_directory.h"
#include "engine/put_description.h"
#include "ledger/ai_records.h"
#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "ledger/risk_score.h"
#include "storage/sstable_builder.h"
#include "storage/sstable_reader.h"
#include "util/file.h"
#include "util/log.h"

namespace nimbrook::engine {
namespace {

bool has_prefix(std::span<const std::uint8_t> key, std::span<const std::uint8_t> prefix) {
  return prefix.size() <= key.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Creates `path` (a directory) if missing and makes its name durable.
Status ensure_dir(const std::string& path) {
  if (NB_TRY(util::path_exists(path))) return {};
  NB_TRY(util::create_dirs(path));
  return util::sync_dir(util::parent_dir(path));
}

template <class T>
void reply(util::Sender<T>& sender, T value) {
  ignore_error(sender.send(std::move(value)), "the caller stopped waiting for this reply");
}

// A hold of the log's queue (Wal::hold_pending) that ends on every path out
// of a flush, exceptions included: the frames it took are durable by then,
// or they go back to the head of the queue.
class QueueHold {
 public:
  QueueHold(storage::Wal& wal, storage::PendingFrames::Taken taken)
      : wal_(wal), taken_(std::move(taken)) {}
  ~QueueHold() { wal_.release_pending(std::move(taken_), durable_); }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;

  const storage::PendingFrames::Taken& taken() const { return taken_; }
  // The frames taken are in the log (synced) or in a table file.
  void mark_durable() { durable_ = true; }

 private:
  storage::Wal& wal_;
  storage::PendingFrames::Taken taken_;
  bool durable_ = false;
};

// What an exception that ends a shard's thread says of itself.
std::string exception_text(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

}  // namespace

ShardRuntime::ShardRuntime(ShardOpenArgs args)
    : config_(std::move(args.config)),
      manifest_(std::move(args.manifest)),
      shard_id_(args.shard_id) {}

Result<std::unique_ptr<ShardRuntime>> ShardRuntime::open(ShardOpenArgs args) {
  const std::string dir = util::join_path(args.root, shard_dir_name(args.shard_id));
  NB_TRY(ensure_dir(dir));

  const std::string wal_path = util::join_path(dir, args.record.wal_file);
  if (!NB_TRY(util::path_exists(wal_path))) {
    util::File created = NB_TRY(util::File::open_append(wal_path));
    NB_TRY(created.close());
    NB_TRY(util::sync_dir(dir));
  }

  const Config& c = args.config;
  std::unique_ptr<storage::LevelManager> levels;
  if (!args.record.level_files) {
    std::vector<storage::SsTableReader> readers;
    for (const std::string& name : args.record.l0_files) {
      const std::string path = util::join_path(dir, name);
      NB_TRY(storage::require_named_table(path));
      readers.push_back(NB_TRY(storage::SsTableReader::open(path)));
    }
    levels = std::make_unique<storage::LevelManager>(storage::LevelManager::from_sstables(
        dir, std::move(readers), c.compaction_max_levels, c.compaction_level_base_bytes,
        c.compaction_level_multiplier, c.compaction_target_file_bytes));
  } else {
    levels = std::make_unique<storage::LevelManager>(NB_TRY(storage::LevelManager::from_manifest_levels(
        dir, *args.record.level_files, c.compaction_max_levels, c.compaction_level_base_bytes,
        c.compaction_level_multiplier, c.compaction_target_file_bytes)));
  }

  // Table files no record names are a crash's leftovers, but only a record
  // that can be trusted to name them all tells which those are.
  if (storage::table_lists_agree(args.record)) {
    NB_TRY(storage::remove_unnamed_table_files(dir, levels->file_names()));
  } else {
    util::log(util::LogLevel::Warn,
              "shard " + std::to_string(args.shard_id) +
                  ": its manifest record lists different table files in l0_files and "
                  "level_files; no table file is deleted");
  }

  storage::WalReplay replay = NB_TRY(storage::Wal::replay(wal_path));
  storage::Memtable memtable(args.memtable_pool);
  std::uint64_t ts = args.record.commit_ts_high_watermark;
  for (ledger::FactWrite& write : replay.writes) {
    auto key = ledger::decode_internal_key(write.internal_key);
    if (!key) {
      util::log(util::LogLevel::Error, "shard " + std::to_string(args.shard_id) +
                                           ": skipping a log record whose key does not decode: " +
                                           key.error().to_string());
      continue;
    }
    ts = std::max(ts, key->commit_ts);
    memtable.insert(std::move(write.internal_key), std::move(write.value));
  }

  std::shared_ptr<storage::Wal> wal = NB_TRY(storage::Wal::open(wal_path, c.wal_fsync_every_n_records));
  // Appends after a torn tail would be unreachable by every later replay.
  if (replay.valid_bytes < replay.file_bytes) {
    util::log(util::LogLevel::Warn,
              "log " + wal_path + ": cutting a torn tail of " +
                  std::to_string(replay.file_bytes - replay.valid_bytes) + " bytes at offset " +
                  std::to_string(replay.valid_bytes) + " (" + replay.torn_tail + ")");
    NB_TRY(wal->cut_back_to(replay.valid_bytes));
  }

  auto shared = std::make_shared<ShardShared>();
  shared->hasher = args.hasher;
  shared->active = std::move(memtable);
  shared->levels = std::move(levels);
  shared->visible_commit_ts.store(ts, std::memory_order_release);
  shared->block_cache = args.block_cache;
  shared->index_cache = args.index_cache;
  shared->last_issued_ts = ts;

  std::unique_ptr<ShardRuntime> runtime(new ShardRuntime(std::move(args)));
  runtime->dir_ = dir;
  runtime->wal_ = std::move(wal);
  runtime->shared_ = std::move(shared);
  return runtime;
}

void ShardRuntime::run(util::Receiver<ShardCommand> commands) {
  bool stop = false;
  while (!stop) {
    auto command = commands.recv();
    if (!command) return;  // every sender is gone: end without persisting
    try {
      handle(*command, stop);
    } catch (...) {
      // Every command turns memory running short into its own failure, so
      // this is something no step could settle: with the shard's state
      // unknown, the thread stops taking commands, and says why to every
      // caller from now on (the log keeps the acknowledged writes).
      end_because(std::current_exception());
      return;
    }
  }
}

void ShardRuntime::end_because(std::exception_ptr thrown) noexcept {
  try {
    std::string why = exception_text(std::move(thrown));
    util::log_safely(
        util::LogLevel::Error,
        [&] { return "shard " + std::to_string(shard_id_) + ": its thread ended: " + why; },
        "a shard's thread ended");
    std::lock_guard lock(shared_->ended_mu);
    shared_->ended_because = std::move(why);
  } catch (...) {
    std::lock_guard lock(shared_->ended_mu);
    shared_->ended_because.assign(1, '?');  // within the string's own room
  }
  shared_->thread_ended.store(true, std::memory_order_release);
}

void ShardRuntime::handle(ShardCommand& command, bool& stop) {
  std::visit(
      [&](auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, PutCommand>) {
          handle_put(cmd);
        } else if constexpr (std::is_same_v<T, PutBatchCommand>) {
          handle_put_batch(cmd);
        } else if constexpr (std::is_same_v<T, SyncCheckCommand>) {
          if (shared_->active_full(config_.memtable_max_bytes)) {
            ignore_error(flush_active_memtable(), "nobody waits for a sync check");
          }
        } else if constexpr (std::is_same_v<T, SubscribeCommand>) {
          shared_->has_subscribers.store(true, std::memory_order_release);
          try {
            subscribers_.push_back({std::move(cmd.sender), std::move(cmd.prefix)});
          } catch (const std::bad_alloc&) {
            util::log_safely(
                util::LogLevel::Error,
                [&] {
                  return "shard " + std::to_string(shard_id_) +
                         ": out of memory registering a subscriber; it hears of no change here";
                },
                "out of memory registering a subscriber");
          }
        } else if constexpr (std::is_same_v<T, StatsCommand>) {
          reply(cmd.reply, stats_);
        } else if constexpr (std::is_same_v<T, ShutdownCommand>) {
          // A failed sync is remembered by the log and settled just below.
          ignore_error(wal_->sync(), "the log remembers the failure");
          // Nobody can be told at close: a failure goes where the user sees it.
          if (Status settled = settle_failed_log(); !settled) {
            util::log(util::LogLevel::Error,
                      "closing with acknowledged writes that may not be durable (" +
                          settled.error().to_string() + ")");
          }
          ignore_error(catch_out_of_memory([] { return std::string(); },
                                           [&] { return persist_manifest_state(); }),
                       "shutdown cannot report; the log keeps the writes");
          stop = true;
        }
      },
      command);
}

std::uint64_t ShardRuntime::last_commit_ts() {
  std::lock_guard lock(shared_->commit_mu);
  return shared_->last_issued_ts;
}

Status ShardRuntime::settle_failed_log() {
  const std::optional<NimbrookError> cause = wal_->failure();
  if (!cause) return {};
  // The flush puts every acknowledged write in a table file and empties the
  // log, which ends the failure (see flush_active_memtable).
  Status flushed = flush_active_memtable();
  if (flushed || !wal_->failed()) return {};
  return fail(NimbrookError::io("shard " + std::to_string(shard_id_) + ": its log failed (" +
                                cause->detail() + "), and flushing its memtable failed too (" +
                                flushed.error().to_string() + ")"));
}

void ShardRuntime::consume_timestamps(std::size_t count) {
  std::lock_guard commit(shared_->commit_mu);
  for (std::size_t i = 0; i < count; ++i) shared_->issue_ts_locked();
}

std::string ShardRuntime::describe_write(std::size_t count, std::size_t key_bytes,
                                         std::size_t value_bytes) const {
  return (count == 1 ? describe_put(key_bytes, value_bytes)
                     : "write batch of " + std::to_string(count) + " items, " +
                           std::to_string(key_bytes + value_bytes) + " bytes in all") +
         " on shard " + std::to_string(shard_id_);
}

void ShardRuntime::handle_put(PutCommand& put) {
  bool stored = false;
  Result<std::uint64_t> outcome =
      catch_out_of_memory([&] { return describe_write(1, put.key.size(), put.value.size()); },
                          [&] { return apply_put(put, stored); }, "put");
  if (!outcome && stored) outcome.error().mark_write_stored();
  reply(put.reply, std::move(outcome));
}

Result<std::uint64_t> ShardRuntime::apply_put(PutCommand& put, bool& stored) {
  ShardShared& s = *shared_;
  if (Status settled = settle_failed_log(); !settled) {
    consume_timestamps(1);  // as every refused put does
    return fail(settled.error());
  }
  std::uint64_t ts;
  {
    std::lock_guard commit(s.commit_mu);
    ts = s.issue_ts_locked();  // consumed from here on, whatever happens below
    // What the write needs is allocated before it is logged: memory that
    // runs short fails the put with nothing logged and nothing visible.
    ledger::FactWrite write{std::nullopt, put.opt_b, ledger::encode_internal_key(put.key, ts),
                            ledger::FactValue::encode(put.valid_from, put.valid_to, put.value)};
    {
      std::unique_lock lock(s.active_mu);
      s.active.reserve_inserts(1, write.internal_key.size() + write.value.size());
    }
    NB_TRY(wal_->append(write));
    {
      std::unique_lock lock(s.active_mu);
      s.active.insert(write.internal_key, write.value);  // reserved: cannot fail
    }
    stored = true;  // whatever fails from here on, the write stands
    if (config_.inline_risk_scoring && !ai::is_ai_key(put.key)) add_inline_risk_record(put, ts);
    s.visible_commit_ts.store(ts, std::memory_order_release);
  }
  stats_.writes += 1;
  if (!subscribers_.empty()) announce(put, ts);
  NB_TRY(after_write());
  return ts;
}

void ShardRuntime::add_inline_risk_record(const PutCommand& put, std::uint64_t ts) {
  ShardShared& s = *shared_;
  // The record is derived, never logged: when memory is short it is left out
  // and the put stands.
  try {
    auto record = ai::inline_risk_record(put.key, put.value, ts);
    if (!record) return;
    std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(record->key.data()),
                                      record->key.size());
    std::span<const std::uint8_t> value(reinterpret_cast<const std::uint8_t*>(record->value.data()),
                                        record->value.size());
    std::unique_lock lock(s.active_mu);
    s.active.reserve_inserts(1, key.size() + ledger::kInternalKeySuffixBytes +
                                    ledger::FactValue::encoded_size(value.size()));
    const std::uint64_t risk_ts = s.issue_ts_locked();
    s.active.insert(ledger::encode_internal_key(key, risk_ts),
                    ledger::FactValue::encode(put.valid_from, put.valid_to, value));
  } catch (const std::bad_alloc&) {
    util::log_safely(
        util::LogLevel::Warn,
        [&] {
          return "shard " + std::to_string(shard_id_) + ": out of memory: no inline risk record";
        },
        "out of memory: no inline risk record");
  }
}

void ShardRuntime::announce(const PutCommand& put, std::uint64_t ts) {
  // The put is committed: memory that runs short costs the subscribers this
  // one change, never the put.
  try {
    notify_prefix_subscribers(ChangeEvent{put.key, put.value, ts, put.valid_from, put.valid_to});
  } catch (const std::bad_alloc&) {
    util::log_safely(
        util::LogLevel::Error,
        [&] {
          return "shard " + std::to_string(shard_id_) +
                 ": out of memory announcing the change at commit timestamp " + std::to_string(ts) +
                 "; its subscribers miss it";
        },
        "out of memory announcing a change; its subscribers miss it");
  }
}

void ShardRuntime::handle_put_batch(PutBatchCommand& batch) {
  bool stored = false;
  Result<std::vector<std::uint64_t>> outcome = catch_out_of_memory(
      [&] {
        std::size_t bytes = 0;
        for (const WriteBatchItem& item : batch.items) bytes += item.key.size() + item.value.size();
        return describe_write(batch.items.size(), 0, bytes);
      },
      [&] { return apply_put_batch(batch, stored); }, "write batch");
  if (!outcome && stored) outcome.error().mark_write_stored();
  reply(batch.reply, std::move(outcome));
}

Result<std::vector<std::uint64_t>> ShardRuntime::apply_put_batch(PutBatchCommand& batch,
                                                                 bool& stored) {
  ShardShared& s = *shared_;
  if (Status settled = settle_failed_log(); !settled) {
    consume_timestamps(batch.items.size());
    return fail(settled.error());
  }
  std::vector<std::uint64_t> stamps;
  {
    std::lock_guard commit(s.commit_mu);
    // Every timestamp is consumed at once, whatever happens below.
    stamps.reserve(batch.items.size());
    std::vector<ledger::FactWrite> writes;
    writes.reserve(batch.items.size());
    for (std::size_t i = 0; i < batch.items.size(); ++i) stamps.push_back(s.issue_ts_locked());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
      const WriteBatchItem& item = batch.items[i];
      writes.push_back({std::nullopt, item.opt_b, ledger::encode_internal_key(item.key, stamps[i]),
                        ledger::FactValue::encode(item.valid_from, item.valid_to, item.value)});
      bytes += writes.back().internal_key.size() + writes.back().value.size();
    }
    {
      std::unique_lock lock(s.active_mu);
      s.active.reserve_inserts(writes.size(), bytes);
    }
    NB_TRY(wal_->append_batch(writes));
    {
      std::unique_lock lock(s.active_mu);
      for (const ledger::FactWrite& w : writes) s.active.insert(w.internal_key, w.value);
    }
    stored = true;
    // An empty batch publishes the adopted value: the last timestamp issued.
    s.visible_commit_ts.store(stamps.empty() ? s.last_issued_ts : stamps.back(),
                              std::memory_order_release);
  }
  stats_.writes += stamps.size();
  NB_TRY(after_write());
  return stamps;
}

Status ShardRuntime::after_write() {
  if (shared_->active_full(config_.memtable_max_bytes)) return flush_active_memtable();
  const std::uint64_t last = last_commit_ts();
  std::lock_guard lock(manifest_->mu);
  for (auto& record : manifest_->manifest.state().shards) {
    if (record.shard_id == shard_id_) {
      record.commit_ts_high_watermark = last;
      break;
    }
  }
  return {};
}

void ShardRuntime::notify_prefix_subscribers(const ChangeEvent& event) {
  bool missed = false;
  // The filter never throws, so the list stays whole whatever happens.
  std::erase_if(subscribers_, [&](Subscriber& sub) {
    if (!has_prefix(event.key, sub.prefix)) return false;
    try {
      return !sub.sender.send(event).has_value();  // a gone receiver is dropped
    } catch (const std::bad_alloc&) {
      missed = true;  // the subscriber stays; only this change is lost to it
      return false;
    }
  });
  if (missed) throw std::bad_alloc();
}

Status ShardRuntime::flush_active_memtable() {
  // Every step leaves the shard as a failed flush does when memory runs
  // short inside it: the memtable stays sealed and readable, the log keeps
  // its writes, and the next flush takes it up again.
  const auto flushing = [&] {
    return "flushing the memtable of shard " + std::to_string(shard_id_) +
           " (its writes stay stored, and are flushed again later)";
  };
  bool thrown = true;  // an allocation failure escaped the steps: named above
  Status flushed = catch_out_of_memory(flushing, [&] {
    Status steps = seal_and_flush();
    thrown = false;
    return steps;
  }, "flushing");
  // A step that turned memory running short into its own error (writing a
  // table file, compacting) names only itself; the flush is named first,
  // so that the message of a write stored before it says the write stands.
  if (!flushed && !thrown && flushed.error().kind() == ErrorKind::OutOfMemory) {
    return fail(out_of_memory_error([&] {
      const std::string& step = flushed.error().detail();
      return flushing() + (step.empty() ? "" : ": " + step);
    }, "flushing"));
  }
  return flushed;
}

Status ShardRuntime::seal_and_flush() {
  ShardShared& s = *shared_;
  std::optional<QueueHold> hold;
  {
    std::lock_guard commit(s.commit_mu);
    std::unique_lock active(s.active_mu);
    hold.emplace(*wal_, wal_->hold_pending());
    if (!s.active.empty()) {
      {
        std::unique_lock sealed_lock(s.sealed_mu);
        s.sealed.reserve(s.sealed.size() + 1);  // the push below cannot fail
      }
      // Moving leaves an empty active memtable behind, or throws with the
      // active memtable as it was.
      auto sealed = std::make_shared<storage::Memtable>(std::move(s.active));
      std::unique_lock sealed_lock(s.sealed_mu);
      s.sealed.push_back(std::move(sealed));
    }
  }

  // The frames of the sealed writes go to the log and are synced, so that
  // those writes stay durable should the table file fail. A log that fails
  // here does not stop the flush: the table file makes them durable then.
  if (wal_->write_held(hold->taken())) hold->mark_durable();
  Result<bool> flushed = flush_sealed_and_empty_log();
  if (flushed) hold->mark_durable();
  // Frames queued after the seal may be written now that the log holds only
  // what the new active memtable holds; the ones taken at the seal are
  // durable unless neither the log nor a table file took them.
  hold.reset();
  if (!flushed) return fail(flushed.error());
  return *flushed ? maybe_compact() : Status{};
}

Result<bool> ShardRuntime::flush_sealed_and_empty_log() {
  std::vector<std::shared_ptr<const storage::Memtable>> pending;
  {
    std::shared_lock lock(shared_->sealed_mu);
    pending = shared_->sealed;
  }
  // With no memtable to flush, the log holds only writes that are in table
  // files: a failed log is simply emptied (after the manifest names them all).
  if (pending.empty() && !wal_->failed()) return false;
  // Oldest first, so that a memtable left by a failed flush goes before the
  // newer one; the log is truncated only once none is left.
  for (const auto& memtable : pending) NB_TRY(flush_sealed(memtable));
  NB_TRY(persist_manifest_state());
  // Every write the log holds is now in a table file the saved manifest
  // names: a failure of the log no longer puts any of them at risk, even if
  // the truncation below fails.
  wal_->clear_failure();
  NB_TRY(wal_->truncate());
  return !pending.empty();
}

Status ShardRuntime::flush_sealed(const std::shared_ptr<const storage::Memtable>& memtable) {
  ShardShared& s = *shared_;
  std::uint64_t id;
  {
    std::lock_guard lock(manifest_->mu);
    id = manifest_->manifest.state().next_file_id++;
  }
  const std::string path = util::join_path(dir_, "l0-" + std::to_string(id) + ".sst");
  Status built = catch_out_of_memory([&] { return "writing table file " + path; },
                                     [&] { return build_table(path, *memtable); }, "table file");
  if (!built) {
    // Left behind it would only take space on a disk that may be full.
    ignore_error(util::remove_file(path), "an unnamed table file is swept at the next open");
    return built;
  }
  NB_TRY(util::sync_dir(dir_));
  storage::SsTableReader reader = NB_TRY(storage::SsTableReader::open(path));
  // The key range comes from the entries just written, not from reading the file back.
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> key_range;
  if (!memtable->empty()) {
    key_range = storage::sorted_key_range(memtable->entries().begin()->first,
                                          memtable->entries().rbegin()->first);
  }
  {
    std::unique_lock lock(s.levels_mu);
    s.levels->add_l0_file(std::move(reader), std::move(key_range));
  }
  {
    std::unique_lock lock(s.sealed_mu);
    std::erase(s.sealed, memtable);  // by identity: only the one now in level 0
  }
  stats_.flushes += 1;
  return {};
}

Status ShardRuntime::build_table(const std::string& path, const storage::Memtable& memtable) {
  auto builder = NB_TRY(storage::SsTableBuilder::create(path, config_.sstable_block_bytes,
                                                        config_.bloom_bits_per_key, *shared_->hasher));
  for (const auto& [key, value] : memtable.entries()) NB_TRY(builder.add(key, value));
  NB_TRY(builder.finish());
  return {};
}

Status ShardRuntime::persist_manifest_state() {
  const std::uint64_t last = last_commit_ts();
  std::lock_guard lock(manifest_->mu);
  auto& shards = manifest_->manifest.state().shards;
  auto record = std::find_if(shards.begin(), shards.end(),
                             [&](const auto& r) { return r.shard_id == shard_id_; });
  if (record != shards.end()) {
    // Both lists are made before either is stored, so that the record never
    // pairs the lists of two different moments.
    std::vector<std::string> names;
    std::vector<std::vector<storage::ManifestLevelFile>> levels;
    {
      std::shared_lock levels_lock(shared_->levels_mu);
      names = shared_->levels->file_names();
      levels = shared_->levels->manifest_levels();
    }
    record->commit_ts_high_watermark = last;
    record->l0_files = std::move(names);
    record->level_files = std::move(levels);
  }
  NB_TRY(manifest_->manifest.save());
  // Compaction inputs are deleted only once a saved manifest no longer names
  // them. Short of memory, they wait for the next save (or the next open,
  // which sweeps files no record names).
  if (!pending_obsolete_.empty()) {
    try {
      storage::remove_obsolete_files(dir_, pending_obsolete_);
      pending_obsolete_.clear();
    } catch (const std::bad_alloc&) {
    }
  }
  return {};
}

Status ShardRuntime::maybe_compact() {
  ShardShared& s = *shared_;
  std::uint64_t counter;
  {
    std::lock_guard lock(manifest_->mu);
    counter = manifest_->manifest.state().next_file_id;
  }
  // However this ends, numbers the compactions took (and that may name files
  // they left behind) are not handed out again; other shards may have taken
  // numbers meanwhile, so the shared counter never moves backwards. The
  // levels lock is released first: the manifest mutex is always taken
  // before it (persist_manifest_state).
  struct NumbersTaken {
    ManifestHandle& manifest;
    const std::uint64_t& counter;
    ~NumbersTaken() {
      std::lock_guard lock(manifest.mu);
      auto& next = manifest.manifest.state().next_file_id;
      next = std::max(next, counter);
    }
  };
  bool compacted = false;
  {
    NumbersTaken numbers{*manifest_, counter};
    for (;;) {
      std::optional<storage::CompactionPick> pick;
      {
        std::shared_lock lock(s.levels_mu);
        pick = s.levels->needs_compaction(config_.compaction_l0_threshold);
      }
      if (!pick) break;
      std::unique_lock lock(s.levels_mu);
      // A compaction that runs short of memory changes no level.
      auto done = catch_out_of_memory(
          [&] {
            return "compacting level " + std::to_string(pick->from) + " into level " +
                   std::to_string(pick->to) + " of shard " + std::to_string(shard_id_);
          },
          [&] {
            return s.levels->execute_compaction(*pick, config_.sstable_block_bytes,
                                                config_.bloom_bits_per_key, *s.hasher, counter);
          },
          "compacting");
      lock.unlock();
      if (!done) return fail(done.error());
      stats_.compactions += 1;
      compacted = true;
      util::log_safely(
          util::LogLevel::Info,
          [&] {
            return "shard " + std::to_string(shard_id_) + ": compacted L" +
                   std::to_string(pick->from) + "\u2192L" + std::to_string(pick->to) +
                   ": removed " + std::to_string(done->removed) + " files, created " +
                   std::to_string(done->created);
          },
          "compacted");
      // Short of memory, the replaced files stay until the next open sweeps
      // them (no saved manifest names them then).
      try {
        pending_obsolete_.insert(pending_obsolete_.end(), done->obsolete_files.begin(),
                                 done->obsolete_files.end());
      } catch (const std::bad_alloc&) {
      }
    }
  }
  // Without a compaction nothing changed since the flush saved the manifest.
  if (!compacted) return {};
  return persist_manifest_state();
}

}  // namespace nimbrook::engine
