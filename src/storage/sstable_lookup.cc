// Point lookups of SsTableReader: the plain walk, and the newest-first read
// of sound blocks that gives the same answer without walking every version.
#include <algorithm>

#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/memtable.h"
#include "storage/sstable_reader.h"

namespace nimbrook::storage {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Whether `decode_internal_key` accepts `key`, without building its result.
bool decodes_as_internal_key(Bytes key) {
  return key.size() >= ledger::kInternalKeySuffixBytes &&
         key[key.size() - ledger::kInternalKeySuffixBytes] == 0x00;
}

}  // namespace

Result<SsTableGetResult> SsTableReader::get_visible(std::span<const std::uint8_t> user_key,
                                                    std::uint64_t as_of,
                                                    std::optional<std::uint64_t> valid_at,
                                                    const Hasher& hasher, BlockCache& cache) const {
  const KeyLookup key{user_key, BloomFilter::probe_for(hasher.hash64(user_key), hasher)};
  return get_visible(key, as_of, valid_at, cache);
}

Result<std::shared_ptr<const DecodedBlock>> SsTableReader::load_block(std::size_t i,
                                                                      BlockCache& cache) const {
  const IndexEntry& entry = index_[i];
  if (auto cached = cache.get_decoded(file_hash_, entry.offset)) return cached;
  std::shared_ptr<DecodedBlock> block = NB_TRY(decode_block(i, cache.buffers()));
  block->layout = judge_block(i, block->bytes());
  cache.insert(file_hash_, entry.offset, block);
  return std::shared_ptr<const DecodedBlock>(std::move(block));
}

Result<SsTableGetResult> SsTableReader::get_visible(const KeyLookup& key, std::uint64_t as_of,
                                                    std::optional<std::uint64_t> valid_at,
                                                    BlockCache& cache) const {
  SsTableGetResult result;
  if (!bloom_.may_contain(key.probe)) return result;
  result.bloom_passed = true;

  const UserKeyRange range(key.user_key);
  const std::size_t first_block = first_block_at_or_after(range.lower());
  if (first_block == index_.size()) return result;
  const std::optional<std::size_t> last_block = sound_run_end(first_block, range.upper(), cache);
  if (!last_block) return walk_past_bloom(key, range, as_of, valid_at, cache);
  result.block_index = first_block;
  result.value =
      NB_TRY(newest_visible(key, range, first_block, *last_block, as_of, valid_at, cache));
  return result;
}

std::size_t SsTableReader::first_block_at_or_after(std::span<const std::uint8_t> key) const {
  return static_cast<std::size_t>(
      std::ranges::partition_point(
          index_, [&](const IndexEntry& e) { return BytesLess::less(e.last_key, key); }) -
      index_.begin());
}

std::optional<std::size_t> SsTableReader::sound_run_end(std::size_t first,
                                                        std::span<const std::uint8_t> upper,
                                                        BlockCache& cache) const {
  if (!index_ascending_) return std::nullopt;
  // The walk ends at the first block whose index key reaches the range's
  // upper bound (in a sound block no entry lies above its index key), or at
  // the last block. Most keys' runs end in their first block.
  std::size_t last = first;
  if (BytesLess::less(index_[first].last_key, upper)) {
    auto stop = std::partition_point(index_.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                     index_.end(), [&](const IndexEntry& e) {
                                       return BytesLess::less(e.last_key, upper);
                                     });
    last = static_cast<std::size_t>(stop - index_.begin());
    if (last == index_.size()) --last;
  }
  if (all_blocks_sound()) return last;
  for (std::size_t i = first; i <= last; ++i) {
    Verdict verdict = verdicts_->of_block[i].load(std::memory_order_relaxed);
    if (verdict == Verdict::kUnknown && block_in_file(index_[i].offset, index_[i].stored_len)) {
      // Read and judged as the walk would read it; a failure is left for the
      // walk to report.
      if (!load_block(i, cache)) return std::nullopt;
      verdict = verdicts_->of_block[i].load(std::memory_order_relaxed);
    }
    if (verdict != Verdict::kSound) return std::nullopt;
  }
  return last;
}

Result<std::optional<VisibleVersion>> SsTableReader::newest_visible(
    const KeyLookup& key, const UserKeyRange& range, std::size_t first, std::size_t last,
    std::uint64_t as_of, std::optional<std::uint64_t> valid_at, BlockCache& cache) const {
  // The key's versions ascend by timestamp in file order, interleaved only
  // with versions of longer keys that continue with 0x00. Read backwards,
  // the first visible version has the answer's timestamp; an earlier
  // version with the same timestamp (another kind byte) is the one the
  // forward walk would keep, and any older version ends the search.
  std::optional<VisibleVersion> found;
  for (std::size_t b = last + 1; b-- > first;) {
    const std::shared_ptr<const DecodedBlock> block = NB_TRY(load_block(b, cache));
    const std::span<const std::uint8_t> raw = block->bytes();
    const std::vector<std::uint32_t>& starts = block->layout.starts;
    auto end = std::ranges::partition_point(starts, [&](std::uint32_t start) {
      return BytesLess::less(entry_at(raw, start).key, range.upper());
    });
    for (auto it = end; it != starts.begin();) {
      const BlockEntry entry = entry_at(raw, *--it);
      if (BytesLess::less(entry.key, range.lower())) return found;
      // Sound blocks decode: these cannot fail.
      const ledger::DecodedInternalKey decoded = NB_TRY(ledger::decode_internal_key(entry.key));
      if (!bytes_equal(decoded.user_key, key.user_key) || decoded.commit_ts > as_of) {
        continue;
      }
      if (found && decoded.commit_ts < found->commit_ts) return found;
      const ledger::FactValueView fact = NB_TRY(ledger::FactValue::decode_view(entry.value));
      if (valid_at && !fact.valid_at(*valid_at)) continue;
      found = VisibleVersion{decoded.commit_ts, {fact.value.begin(), fact.value.end()}};
    }
  }
  return found;
}

Result<SsTableGetResult> SsTableReader::get_visible_by_walk(const KeyLookup& key,
                                                            std::uint64_t as_of,
                                                            std::optional<std::uint64_t> valid_at,
                                                            BlockCache& cache) const {
  if (!bloom_.may_contain(key.probe)) return SsTableGetResult{};
  return walk_past_bloom(key, UserKeyRange(key.user_key), as_of, valid_at, cache);
}

Result<SsTableGetResult> SsTableReader::walk_past_bloom(const KeyLookup& key,
                                                        const UserKeyRange& range,
                                                        std::uint64_t as_of,
                                                        std::optional<std::uint64_t> valid_at,
                                                        BlockCache& cache) const {
  SsTableGetResult result;
  result.bloom_passed = true;
  // Every version of the key lies in [key ‖ 00, key ‖ 01), but so may versions
  // of longer keys that begin with key ‖ 00: entries are matched on their
  // decoded user key, and the walk ends only at the range's upper bound.
  for (auto it = index_.begin() + static_cast<std::ptrdiff_t>(first_block_at_or_after(range.lower()));
       it != index_.end(); ++it) {
    if (!block_in_file(it->offset, it->stored_len)) break;
    if (!result.block_index) result.block_index = static_cast<std::uint64_t>(it - index_.begin());

    const std::shared_ptr<const DecodedBlock> block =
        NB_TRY(load_block(static_cast<std::size_t>(it - index_.begin()), cache));
    bool past_range = false;
    std::size_t pos = 0;
    while (auto entry = NB_TRY(next_block_entry(block->bytes(), pos))) {
      if (BytesLess::less(entry->key, range.lower())) {
        // Below the key's range: only whether it decodes matters.
        if (!decodes_as_internal_key(entry->key)) {
          return fail(ledger::decode_internal_key(entry->key).error());
        }
        continue;
      }
      const ledger::DecodedInternalKey decoded = NB_TRY(ledger::decode_internal_key(entry->key));
      if (!BytesLess::less(entry->key, range.upper())) {
        past_range = true;
        break;
      }
      if (!bytes_equal(decoded.user_key, key.user_key) || decoded.commit_ts > as_of) {
        continue;
      }
      const ledger::FactValueView fact = NB_TRY(ledger::FactValue::decode_view(entry->value));
      if (valid_at && !fact.valid_at(*valid_at)) continue;
      if (!result.value || result.value->commit_ts < decoded.commit_ts) {
        result.value = VisibleVersion{decoded.commit_ts, {fact.value.begin(), fact.value.end()}};
      }
    }
    // Later blocks hold only larger keys: once this one reaches the bound, stop.
    if (past_range || !BytesLess::less(it->last_key, range.upper())) break;
  }
  return result;
}

}  // namespace nimbrook::storage
