// A shard's most recent writes in memory, ordered by internal key, until a
// flush writes them to a table file. It answers the two visible reads for the
// data it holds: the newest version of one key, and the newest version of
// every key under a prefix, each as of a system time and optionally at an
// application time. Empty values are stored and returned like any other.
//
// No lock of its own: the shard guards each memtable with a readers-writer
// lock (insert under the write lock, reads under the read lock).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "storage/byte_order.h"
#include "storage/newest_entry_index.h"
#include "storage/scan_rows.h"
#include "storage/visible_version.h"

namespace nimbrook::storage {

using VisibleMap = std::map<std::vector<std::uint8_t>, VisibleVersion, BytesLess>;

// The exclusive upper bound of the byte strings that begin with `prefix`:
// trailing 0xff bytes dropped and the last remaining byte incremented. None
// when the prefix is empty or all 0xff (the range is unbounded above).
std::optional<std::vector<std::uint8_t>> prefix_upper_bound(std::span<const std::uint8_t> prefix);

// Entries live in an arena owned by the memtable: an insert copies the key
// and value bytes into it and allocates its map node there, and dropping the
// memtable frees the arena's few large blocks at once (or gives them back to
// the pool it was made with, for the memtables after it). A replaced value's
// old bytes stay in the arena until then (`approx_bytes` counts live bytes).
//
// Beside the ordered map, a hash index leads from each user key to its
// newest entry, so that a point read starts at the key's newest version
// instead of descending the map. It is built by the first point read (a
// memtable that is only written never pays for it) and kept up to date by
// every insert after that. It is used only while every internal key
// inserted decodes (the write paths never insert another kind).
class Memtable {
 public:
  using Bytes = std::span<const std::uint8_t>;
  using Entries = std::pmr::map<Bytes, Bytes, BytesLess>;

  // `pool`, when given, provides the arena's blocks and takes them back.
  explicit Memtable(std::shared_ptr<ArenaBlockPool> pool = nullptr);
  ~Memtable() = default;  // the arena frees the map with its nodes in one go
  // Moving takes the entries and leaves the source empty and usable.
  // The source keeps drawing on the same pool.
  Memtable(Memtable&& other) : Memtable(other.arena_->pool()) { swap(other); }
  Memtable& operator=(Memtable&& other) {
    Memtable taken(std::move(other));
    swap(taken);
    return *this;
  }
  void swap(Memtable& other) noexcept {
    std::swap(arena_, other.arena_);
    std::swap(entries_, other.entries_);
    std::swap(index_, other.index_);
    std::swap(approx_bytes_, other.approx_bytes_);
    std::swap(irregular_, other.irregular_);
    std::swap(last_placed_, other.last_placed_);
    std::swap(walk_pause_, other.walk_pause_);
  }
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // Stores (or replaces) the stored value of an internal key and keeps
  // `approx_bytes` as the sum of key and value lengths of all entries
  // (a replacement first subtracts the old pair, saturating at 0). Throws
  // std::bad_alloc, storing nothing, when memory runs short outside a
  // reserved room.
  void insert(std::span<const std::uint8_t> internal_key,
              std::span<const std::uint8_t> stored_value);

  // Makes room for `count` inserts whose internal keys and stored values
  // take `bytes` in all: those inserts, made before any other, allocate
  // nothing and cannot fail. Throws std::bad_alloc, changing nothing a reader
  // sees. A writer reserves before it logs a write, so that no logged write
  // can miss its memtable.
  void reserve_inserts(std::size_t count, std::size_t bytes);

  // The same as inserting (internal key of `user_key` at `commit_ts`, FactValue
  // of the interval and `value`), both encoded straight into the arena.
  // Returns the stored internal key and stored value; they live as long as
  // the memtable.
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> insert_fact(
      std::span<const std::uint8_t> user_key, std::uint64_t commit_ts, std::uint64_t valid_from,
      std::uint64_t valid_to, std::span<const std::uint8_t> value);

  // The newest version of `user_key` committed at or before `as_of` and, when
  // `valid_at` is given, valid at it. Absent when none qualifies. Fails only on
  // stored data that does not decode (SstableFormat or InvalidVarint); versions
  // newer than `as_of` are never decoded.
  [[nodiscard]] Result<std::optional<VisibleVersion>> visible_get(
      std::span<const std::uint8_t> user_key, std::uint64_t as_of,
      std::optional<std::uint64_t> valid_at) const;

  // For every user key beginning with `prefix`, its newest visible version as
  // in `visible_get`, ordered by user key. A decoding failure discards the
  // partial result.
  [[nodiscard]] Result<VisibleMap> scan_prefix_visible(std::span<const std::uint8_t> prefix,
                                                       std::uint64_t as_of,
                                                       std::optional<std::uint64_t> valid_at) const;
  // The same rows in key order, each row's bytes copied once into `arena`,
  // which also holds the list (a failure may leave copies there that no row
  // refers to).
  [[nodiscard]] Result<ScanRowList> visible_rows(std::span<const std::uint8_t> prefix,
                                                 std::uint64_t as_of,
                                                 std::optional<std::uint64_t> valid_at,
                                                 Arena& arena) const;

  std::uint64_t approx_bytes() const { return approx_bytes_; }
  // The key and value bytes of the entries from `from` up to `upper`
  // (exclusive; absent: to the end), counted no further than `cap`.
  std::uint64_t bytes_between(Bytes from, const std::optional<std::vector<std::uint8_t>>& upper,
                              std::uint64_t cap) const;
  bool empty() const { return entries_->empty(); }
  std::size_t size() const { return entries_->size(); }
  // All entries in internal-key order; the spans live as long as the memtable.
  const Entries& entries() const { return *entries_; }

 private:
  // Calls visit(user key, commit_ts, value) for every entry under `prefix`
  // visible at (as_of, valid_at), in internal key order; the first entry
  // that does not decode ends the walk with its error.
  template <class Visit>
  [[nodiscard]] Status for_each_visible(std::span<const std::uint8_t> prefix, std::uint64_t as_of,
                                        std::optional<std::uint64_t> valid_at,
                                        Visit&& visit) const;

  std::span<const std::uint8_t> copy_in(std::span<const std::uint8_t> bytes);
  std::uint8_t* allocate(std::size_t bytes);
  // The first entry not below `internal_key` when a few steps from the last
  // placed entry (which lies below the key) reach it; none otherwise.
  std::optional<Entries::iterator> position_after_last_placed(
      std::span<const std::uint8_t> internal_key) const;
  // Stores a pair whose key and value already live in the arena, with the
  // `approx_bytes` rule of `insert`.
  void place(std::span<const std::uint8_t> internal_key, std::span<const std::uint8_t> stored_value);

  // Heap-held so that moving a memtable keeps every span and node in place.
  // The map itself is built inside the arena and never destroyed: its
  // elements are trivially destructible and its allocator frees nothing, so
  // releasing the arena is all its destruction would do.
  std::unique_ptr<Arena> arena_;
  Entries* entries_ = nullptr;
  // The index and what guards its one-time build: readers share the
  // memtable's read lock, so the first of them builds it under `build`.
  struct LazyIndex {
    std::once_flag build;
    std::atomic<bool> ready{false};
    NewestEntryIndex<Entries::iterator> newest;
  };
  // Heap-held so that memtables swap; never null.
  std::unique_ptr<LazyIndex> index_ = std::make_unique<LazyIndex>();
  std::uint64_t approx_bytes_ = 0;
  // An internal key that does not decode was inserted: reads walk the map.
  bool irregular_ = false;
  // The entry the last insert placed: writers that go through keys in
  // ascending order (a statement rewriting a table's rows) insert a little
  // after it, which a short walk from it finds without a descent.
  std::optional<Entries::iterator> last_placed_;
  // Inserts left that go by descent without trying the walk: after a walk
  // that did not reach the key, the writer is taken for one in no order,
  // for which walks would only add comparisons.
  std::uint32_t walk_pause_ = 0;
};

}  // namespace nimbrook::storage
