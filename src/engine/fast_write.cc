#include "engine/fast_write.h"

#include <cassert>
#include <cstddef>
#include <new>
#include <vector>

#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/group_wal.h"
#include "storage/wal.h"
#include "storage/wal_format.h"
#include "util/per_thread.h"

namespace nimbrook::engine {

namespace {

// The largest frame buffer a thread keeps between its puts.
constexpr std::size_t kKeptFrameBytes = 1 << 20;

}  // namespace

FastWritePath::FastWritePath(std::vector<FastShardState> shards,
                             std::shared_ptr<const Hasher> hasher)
    : shards_(std::move(shards)), hasher_(std::move(hasher)) {}

std::optional<std::uint64_t> FastWritePath::try_fast_put(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> value,
                                                         std::uint64_t valid_from,
                                                         std::uint64_t valid_to,
                                                         std::optional<std::uint64_t> opt_b) {
  return try_fast_put(key, hasher_->hash64(key), value, valid_from, valid_to, opt_b);
}

std::optional<std::uint64_t> FastWritePath::try_fast_put(std::span<const std::uint8_t> key,
                                                         std::uint64_t key_hash,
                                                         std::span<const std::uint8_t> value,
                                                         std::uint64_t valid_from,
                                                         std::uint64_t valid_to,
                                                         std::optional<std::uint64_t> opt_b) {
  if (!enabled()) return std::nullopt;
  const std::size_t shard = key_hash % shards_.size();
  FastShardState& state = shards_[shard];
  ShardShared& s = *state.shared;
  if (s.has_subscribers.load(std::memory_order_acquire) ||
      s.thread_ended.load(std::memory_order_acquire)) {
    return std::nullopt;
  }

  // A record the log would refuse goes to the shard thread, which reports it.
  if (ledger::fact_write_payload_size(key.size() + ledger::kInternalKeySuffixBytes,
                                      ledger::FactValue::encoded_size(value.size()), std::nullopt,
                                      opt_b) > storage::kWalMaxPayloadBytes) {
    return std::nullopt;
  }

  std::uint64_t ts = 0;
  storage::Wal::Clock::duration backlog{};
  {
    std::lock_guard commit(s.commit_mu);
    // Re-checked under commit_mu: the path must not run once the database is
    // closing (the group-commit thread may already be gone).
    if (!enabled() || state.wal->failed()) return std::nullopt;
    // Every writer of the active memtable holds commit_mu (shard_shared.h), so
    // under it the size can be read without active_mu.
    if (s.active_full_locked(state.memtable_max_bytes)) return std::nullopt;
    ts = s.issue_ts_locked();
    // Whatever allocates comes before the frame is queued: memory that runs
    // short fails the put with nothing queued and nothing visible (only the
    // timestamp is spent). Once queued, the write cannot miss its memtable.
    // One buffer per thread serves every frame it encodes; the log copies
    // the frame out.
    struct FrameBuffer {
      std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t>& frame = util::PerThread<FrameBuffer>::get().bytes;
    [[maybe_unused]] const Status encoded = storage::encode_fact_frame_into(
        frame, key, ts, valid_from, valid_to, value, std::nullopt, opt_b);
    // The size was checked above, so encoding cannot fail here.
    assert(encoded.has_value());
    {
      std::unique_lock write(s.active_mu);
      s.active.reserve_inserts(1, key.size() + ledger::kInternalKeySuffixBytes +
                                      ledger::FactValue::encoded_size(value.size()));
      // Queued under commit_mu: frames queue in timestamp order, and a flush
      // seals the memtable under the same mutex, so every frame queued before
      // a seal belongs to the sealed memtable. The queue takes the frame
      // whole or not at all.
      backlog = state.wal->enqueue(frame);
      s.active.insert_fact(key, ts, valid_from, valid_to, value);
    }
    // A large value's frame is not kept for the rest of the thread's life.
    if (frame.capacity() > kKeptFrameBytes) std::vector<std::uint8_t>().swap(frame);
    s.visible_commit_ts.store(ts, std::memory_order_release);
  }
  // The write is acknowledged from here on: should memory run short while
  // the backlog is written, the group-commit thread still writes it.
  if (backlog > storage::kMaxUnsyncedAge) {
    try {
      state.wal->bound_backlog(storage::kMaxUnsyncedAge);
    } catch (const std::bad_alloc&) {
    }
  }
  return ts;
}

}  // namespace nimbrook::engine
