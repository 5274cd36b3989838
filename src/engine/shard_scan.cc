#include "engine/shard_scan.h"

#include <algorithm>

#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/byte_order.h"
#include "storage/sstable_cursor.h"

namespace nimbrook::engine {
namespace {

using storage::BytesLess;

// The rows of one file under the prefix, one user key at a time: the newest
// visible version of each key (the first met on equal timestamps). Keys
// without a visible version are passed over. The rows end early at a block
// that is not sound.
class FileRows {
 public:
  FileRows(const storage::SsTableReader& file, const ScanRange& range)
      : file_(&file),
        cursor_(file, range.prefix),
        range_(&range),
        // Every internal key in [prefix, upper) begins with the prefix, and so
        // does its user key unless the prefix holds a 0x00 byte (where a
        // shorter user key's separator could stand).
        check_prefix_(std::ranges::find(range.prefix, 0x00) != range.prefix.end()) {
    advance();
  }

  bool has_row() const { return has_row_; }
  std::span<const std::uint8_t> key() const { return key_; }
  std::uint64_t commit_ts() const { return commit_ts_; }
  // The current row, its bytes copied into `arena`; call advance() next.
  storage::ScanRow take(storage::Arena& arena) const {
    return {arena.copy(key_), arena.copy(value_), commit_ts_};
  }

  void advance() {
    has_row_ = false;
    for (; cursor_.valid(); cursor_.next()) {
      const storage::BlockEntry& entry = cursor_.entry();
      if (cursor_.block() != checked_block_) {
        // No entry of a sound block lies above its index key.
        checked_block_ = cursor_.block();
        block_below_upper_ = !range_->upper || BytesLess::less(
                                                   file_->index()[checked_block_].last_key,
                                                   *range_->upper);
      }
      if (!block_below_upper_ && !BytesLess::less(entry.key, *range_->upper)) return;
      // A sound file's keys and values decode.
      const ledger::DecodedInternalKey decoded = ledger::decode_internal_key(entry.key).value();
      // In a sound file a user key's versions are adjacent: another key ends this row.
      if (has_row_ && !storage::bytes_equal(decoded.user_key, key_)) return;
      if (decoded.commit_ts > range_->as_of) continue;
      if (check_prefix_ &&
          (decoded.user_key.size() < range_->prefix.size() ||
           !storage::bytes_equal(decoded.user_key.first(range_->prefix.size()), range_->prefix))) {
        continue;
      }
      const ledger::FactValueView fact = ledger::FactValue::decode_view(entry.value).value();
      if (range_->valid_at && !fact.valid_at(*range_->valid_at)) continue;
      if (!has_row_) {
        key_.assign(decoded.user_key.begin(), decoded.user_key.end());
      } else if (decoded.commit_ts <= commit_ts_) {
        continue;
      }
      commit_ts_ = decoded.commit_ts;
      value_.assign(fact.value.begin(), fact.value.end());
      has_row_ = true;
    }
  }

 private:
  const storage::SsTableReader* file_;
  storage::SsTableCursor cursor_;
  const ScanRange* range_;
  bool check_prefix_;
  std::size_t checked_block_ = SIZE_MAX;
  bool block_below_upper_ = false;
  bool has_row_ = false;
  // The current row; reused from row to row, so that they are allocated
  // only while they grow.
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> value_;
  std::uint64_t commit_ts_ = 0;
};

}  // namespace

storage::ScanRowList merge_sound_files(std::span<const storage::ScanRow> memtable_rows,
                                       std::span<const storage::SsTableReader* const> files,
                                       const ScanRange& range, storage::Arena& arena) {
  std::vector<FileRows> sources;
  sources.reserve(files.size());
  for (const storage::SsTableReader* file : files) sources.emplace_back(*file, range);
  std::size_t next_memtable_row = 0;

  // A heap of the files with a row, smallest key first, earlier file first
  // among equal keys.
  auto after = [&](std::size_t a, std::size_t b) {
    if (BytesLess::less(sources[b].key(), sources[a].key())) return true;
    if (BytesLess::less(sources[a].key(), sources[b].key())) return false;
    return a > b;
  };
  std::vector<std::size_t> heap;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].has_row()) heap.push_back(i);
  }
  std::ranges::make_heap(heap, after);

  storage::ScanRowList rows(&arena);
  std::vector<std::size_t> tied;  // files whose current row has the key being emitted
  while (!range.limit || rows.size() < *range.limit) {
    const bool memtable_left = next_memtable_row < memtable_rows.size();
    if (heap.empty() && !memtable_left) break;
    // The smallest key among the memtables' next row and the files' rows.
    std::span<const std::uint8_t> key;
    if (!heap.empty()) key = sources[heap.front()].key();
    if (memtable_left &&
        (heap.empty() || !BytesLess::less(key, memtable_rows[next_memtable_row].key))) {
      key = memtable_rows[next_memtable_row].key;
    }
    tied.clear();
    while (!heap.empty() && storage::bytes_equal(sources[heap.front()].key(), key)) {
      std::ranges::pop_heap(heap, after);
      tied.push_back(heap.back());
      heap.pop_back();
    }
    // Newest wins; on equal timestamps the memtables, then the earliest file.
    std::optional<std::size_t> winner;
    const bool from_memtable =
        memtable_left && storage::bytes_equal(memtable_rows[next_memtable_row].key, key);
    std::uint64_t best_ts = from_memtable ? memtable_rows[next_memtable_row].commit_ts : 0;
    for (std::size_t i : tied) {  // in file order: the heap breaks ties by index
      if ((!from_memtable && !winner) || sources[i].commit_ts() > best_ts) {
        winner = i;
        best_ts = sources[i].commit_ts();
      }
    }
    rows.push_back(winner ? sources[*winner].take(arena) : memtable_rows[next_memtable_row]);
    if (from_memtable) ++next_memtable_row;
    for (std::size_t i : tied) {
      sources[i].advance();
      if (sources[i].has_row()) {
        heap.push_back(i);
        std::ranges::push_heap(heap, after);
      }
    }
  }
  return rows;
}

}  // namespace nimbrook::engine
