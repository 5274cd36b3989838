/*
 * Answers point reads and prefix scans for one shard on the caller's thread by gathering candidate
 * versions from the active memtable, each sealed memtable and every table file. For each key it
 * keeps the version with the highest commit timestamp. Each source is read under its own shared
 * lock, taken one after another. Point reads keep a single optional holder. Scans merge sorted
 * memtable row lists, then either hand the table files to merge_sound_files or, when a file may
 * not be sound, rebuild the answer through an ordered map of every matching entry.
 */
#include "engine/shard_read.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "engine/shard_scan.h"
#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/byte_order.h"
#include "storage/key_range.h"
#include "util/varint.h"

namespace nimbrook::engine {
namespace {

// One candidate version of a key: its commit timestamp and an owned copy of its value.
struct Held {
  std::uint64_t commit_ts = 0;
  std::vector<std::uint8_t> value;
};

// A later source replaces the held version only with a strictly newer one.
void offer(std::optional<Held>& held, std::uint64_t commit_ts, std::vector<std::uint8_t> value) {
  // Ties keep the first source offered, so at equal timestamps the active memtable beats sealed
  // ones and sealed ones beat table files; held 7 and an offer of 7 leaves the held value.
  if (!held || commit_ts > held->commit_ts) held = Held{commit_ts, std::move(value)};
}

using Accumulator = std::map<std::vector<std::uint8_t>, Held, storage::BytesLess>;

// Keeps the held entry when it is at least as new as the offered one.
void accumulate(Accumulator& acc, std::span<const std::uint8_t> key, std::uint64_t commit_ts,
                std::span<const std::uint8_t> value) {
  auto it = acc.find(key);
  if (it == acc.end()) {
    acc.emplace(std::vector<std::uint8_t>(key.begin(), key.end()),
                Held{commit_ts, {value.begin(), value.end()}});
  } else if (it->second.commit_ts < commit_ts) {
    // Only a strictly older held entry is replaced; an entry already seen at the same timestamp
    // stays.
    it->second = Held{commit_ts, {value.begin(), value.end()}};
  }
}

// Merges `later`'s rows into `held` (both in key order): a key's row from
// `later` replaces the held one only when it is strictly newer.
storage::ScanRowList merge_newer(storage::ScanRowList held, const storage::ScanRowList& later) {
  // With nothing to merge, the held list is returned as it is.
  if (later.empty()) return held;
  // The merged list uses `held`'s allocator, so its rows stay in the caller's arena.
  storage::ScanRowList merged(held.get_allocator());
  merged.reserve(held.size() + later.size());
  auto h = held.begin();
  auto l = later.begin();
  while (h != held.end() || l != later.end()) {
    if (l == later.end() || (h != held.end() && storage::BytesLess::less(h->key, l->key))) {
      merged.push_back(*h++);
    } else if (h == held.end() || storage::BytesLess::less(l->key, h->key)) {
      merged.push_back(*l++);
    } else {
      // On equal keys, `later` wins only with a strictly greater timestamp: held 9 against later 9
      // keeps the held row. Both iterators advance, so the key appears once.
      merged.push_back(l->commit_ts > h->commit_ts ? *l : *h);
      ++h;
      ++l;
    }
  }
  return merged;
}

bool starts_with(std::span<const std::uint8_t> key, std::span<const std::uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace

Result<GetOutcome> ShardReadHandle::get(std::span<const std::uint8_t> key,
                                        std::optional<std::uint64_t> as_of,
                                        std::optional<std::uint64_t> valid_at) const {
  // Hashes the key with the shard's own hasher, as the bloom probe below requires.
  return get(key, shared_->hasher->hash64(key), as_of, valid_at);
}

Result<GetOutcome> ShardReadHandle::get(std::span<const std::uint8_t> key, std::uint64_t key_hash,
                                        std::optional<std::uint64_t> as_of_arg,
                                        std::optional<std::uint64_t> valid_at) const {
  ShardShared& s = *shared_;
  // Counted before any lookup, so a read that fails still counts.
  s.reads.fetch_add(1, std::memory_order_relaxed);
  // Without an explicit as_of, the published commit timestamp is read once, so every source is
  // judged against the same moment while writes continue.
  const std::uint64_t as_of = as_of_arg.value_or(s.visible_commit_ts.load(std::memory_order_acquire));

  std::optional<Held> held;
  {
    std::shared_lock lock(s.active_mu);
    auto found = NB_TRY(s.active.visible_get(key, as_of, valid_at));
    if (found) offer(held, found->commit_ts, std::move(found->value));
  }
  {
    std::shared_lock lock(s.sealed_mu);
    // Every sealed memtable is consulted; offer keeps the newest match whatever the list order.
    for (const auto& memtable : s.sealed) {
      auto found = NB_TRY(memtable->visible_get(key, as_of, valid_at));
      if (found) offer(held, found->commit_ts, std::move(found->value));
    }
  }
  GetOutcome outcome;
  outcome.commit_ts_used = as_of;
  {
    // Hashed once for every file's bloom filter.
    const storage::KeyLookup lookup{key, storage::BloomFilter::probe_for(key_hash, *s.hasher)};
    std::shared_lock lock(s.levels_mu);
    const auto& levels = s.levels->levels();
    for (const auto& level : levels) {
      // Issues every file's bloom prefetch for this probe before any file is probed.
      for (const auto& file : level) file.reader.bloom().prefetch(lookup.probe);
    }
    bool first_probe = true;
    // Deepest level's last file first, level 0's first file last.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
      for (auto file = level->rbegin(); file != level->rend(); ++file) {
        // There is no early exit: every file is probed and offer keeps the newest match.
        auto probe = NB_TRY(file->reader.get_visible(lookup, as_of, valid_at, *s.block_cache));
        // Only the first file probed, the deepest level's last, fills sstable_block and bloom_hit;
        // without table files both stay empty.
        if (first_probe) {
          outcome.sstable_block = probe.block_index;
          outcome.bloom_hit = probe.bloom_passed;
          first_probe = false;
        }
        if (!probe.bloom_passed) s.bloom_negatives.fetch_add(1, std::memory_order_relaxed);
        if (probe.block_index) s.block_reads.fetch_add(1, std::memory_order_relaxed);
        if (probe.value) offer(held, probe.value->commit_ts, std::move(probe.value->value));
      }
    }
  }
  // Without a match the value stays empty, while commit_ts_used still reports the as_of used.
  if (held) outcome.value = std::move(held->value);
  return outcome;
}

Result<std::pmr::vector<PrefixScanResultRow>> ShardReadHandle::scan_prefix(std::span<const std::uint8_t> prefix,
                                                          std::optional<std::uint64_t> as_of_arg,
                                                          std::optional<std::uint64_t> valid_at,
                                                          std::optional<std::uint64_t> limit,
                                                          storage::Arena& arena) const {
  // A zero limit returns an empty arena list before count_scan, so no read is counted.
  if (limit && *limit == 0) return storage::ScanRowList(&arena);
  count_scan();
  return collect_prefix(prefix, as_of_arg, valid_at, limit, arena);
}

void ShardReadHandle::count_scan() const { shared_->reads.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t ShardReadHandle::scan_bytes_estimate(std::span<const std::uint8_t> prefix,
                                                   std::uint64_t cap) const {
  const ShardShared& s = *shared_;
  // An absent upper bound means the range runs to the end of the key space.
  const std::optional<std::vector<std::uint8_t>> upper = storage::prefix_upper_bound(prefix);
  std::uint64_t bytes = 0;
  {
    std::shared_lock lock(s.active_mu);
    bytes += s.active.bytes_between(prefix, upper, cap);
  }
  {
    std::shared_lock lock(s.sealed_mu);
    for (const auto& memtable : s.sealed) {
      // Each sealed memtable counts only up to the room left under cap; once cap is reached the
      // rest are skipped.
      if (bytes < cap) bytes += memtable->bytes_between(prefix, upper, cap - bytes);
    }
  }
  std::shared_lock lock(s.levels_mu);
  for (const auto& level : s.levels->levels()) {
    for (const auto& file : level) {
      // Returns cap at the first file examined after the running total reaches it.
      if (bytes >= cap) return cap;
      if (!storage::file_may_hold_prefix(file.info.min_key, file.info.max_key, prefix, upper)) {
        continue;
      }
      // The blocks from the first whose last key reaches the prefix to the
      // first whose last key reaches the upper bound.
      const auto& index = file.reader.index();
      const auto below = [](const storage::IndexEntry& e, std::span<const std::uint8_t> key) {
        return storage::BytesLess::less(e.last_key, key);
      };
      // The first block whose last key is not below the prefix, the first that can hold a key of
      // it.
      const auto first = std::lower_bound(index.begin(), index.end(), prefix, below);
      auto last =
          upper ? std::lower_bound(first, index.end(), std::span(*upper), below) : index.end();
      // Steps one past the block reaching the upper bound, so that block, which may still hold
      // prefix keys, is counted.
      if (last != index.end()) ++last;
      // The blocks lie back to back.
      if (first < last) {
        // Blocks are contiguous, so the span is the last block's end minus the first's offset:
        // first at 0, last at 8192 with stored_len 4096 gives 12288 bytes.
        bytes += std::prev(last)->offset + std::prev(last)->stored_len - first->offset;
      }
    }
  }
  // The sums above can pass cap, so the result is clamped.
  return std::min(bytes, cap);
}

Result<std::pmr::vector<PrefixScanResultRow>> ShardReadHandle::collect_prefix(
    std::span<const std::uint8_t> prefix, std::optional<std::uint64_t> as_of_arg,
    std::optional<std::uint64_t> valid_at, std::optional<std::uint64_t> limit,
    storage::Arena& arena) const {
  storage::ScanRowList out(&arena);
  ShardShared& s = *shared_;
  const ScanRange range{prefix, storage::prefix_upper_bound(prefix),
                        as_of_arg.value_or(s.visible_commit_ts.load(std::memory_order_acquire)),
                        valid_at, limit};

  // The memtables' rows: the active one's, then each sealed one's where newer.
  storage::ScanRowList rows(&arena);
  {
    std::shared_lock lock(s.active_mu);
    // The active memtable's rows form the base list; each sealed memtable overrides it only with
    // strictly newer rows.
    rows = NB_TRY(s.active.visible_rows(prefix, range.as_of, valid_at, arena));
  }
  {
    std::shared_lock lock(s.sealed_mu);
    for (const auto& memtable : s.sealed) {
      rows = merge_newer(std::move(rows),
                         NB_TRY(memtable->visible_rows(prefix, range.as_of, valid_at, arena)));
    }
  }

  // The levels lock is held to the end, across both the merge and the fallback read.
  std::shared_lock lock(s.levels_mu);
  std::vector<const storage::SsTableReader*> files;
  for (const auto& level : s.levels->levels()) {
    for (const auto& file : level) {
      // Only files whose key range may overlap the prefix's range are read.
      if (storage::file_may_hold_prefix(file.info.min_key, file.info.max_key, prefix,
                                        range.upper)) {
        files.push_back(&file.reader);
      }
    }
  }
  // The merge judges the blocks it reads; the files' other blocks are judged
  // after it (once per file), since any block that is not sound, in the
  // prefix's range or not, sends the scan to the reading below.
  const auto may_be_sound = [](const storage::SsTableReader* f) { return f->may_be_sound(); };
  const auto all_sound = [](const storage::SsTableReader* f) { return f->check_all_blocks(); };
  // merge_sound_files runs only when every file may be sound. Its result is returned only if
  // afterwards every file's blocks also check out; otherwise it is discarded.
  if (std::ranges::all_of(files, may_be_sound)) {
    storage::ScanRowList merged = merge_sound_files(rows, files, range, arena);
    if (std::ranges::all_of(files, all_sound)) return merged;
  }

  // A file that is not known to be sound is read whole, entry by entry, as
  // the map below needs it; its errors end the scan.
  Accumulator acc;
  // Memtable rows seed the map; a file entry replaces one only with a strictly newer timestamp.
  for (const storage::ScanRow& row : rows) {
    acc.emplace(std::vector<std::uint8_t>(row.key.begin(), row.key.end()),
                Held{row.commit_ts, {row.value.begin(), row.value.end()}});
  }
  for (const storage::SsTableReader* file : files) {
    auto entries = NB_TRY(file->iter_all_entries());
    for (const auto& [ikey, stored] : entries) {
      auto decoded = NB_TRY(ledger::decode_internal_key(ikey));
      // Whole files are read here, so both entries committed after as_of and keys outside the
      // prefix must be skipped.
      if (decoded.commit_ts > range.as_of || !starts_with(decoded.user_key, prefix)) continue;
      auto fact = NB_TRY(ledger::FactValue::decode_view(stored));
      if (valid_at && !fact.valid_at(*valid_at)) continue;
      accumulate(acc, decoded.user_key, decoded.commit_ts, fact.value);
    }
  }
  out.reserve(acc.size());
  for (const auto& [key, held] : acc) {
    // The limit applies only after every file is read, to keys in map order, so the first `limit`
    // keys in key order are kept.
    if (limit && out.size() >= *limit) break;
    // Copies into the arena, so the returned views outlive the map.
    out.push_back({arena.copy(key), arena.copy(held.value), held.commit_ts});
  }
  return out;
}

}  // namespace nimbrook::engine
