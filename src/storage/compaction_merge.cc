/*
 * Streams a compaction. MergingCursor keeps a binary heap of input indices ordered by each
 * cursor's current entry, so each next() moves only the input that was smallest.
 * CompactionOutputWriter takes the merged entries in order: it opens a builder on the first entry
 * of each file, closes the file once the byte estimate reaches the target, and records each file's
 * key range. It advances the shared file counter as it tries numbers, and only discard rolls the
 * counter back.
 */
#include "storage/compaction_merge.h"

#include <algorithm>

#include "storage/level_manager.h"
#include "storage/memtable.h"
#include "util/file.h"

namespace nimbrook::storage {
namespace {

// Per-entry overhead counted when cutting compaction outputs.
constexpr std::uint64_t kEntryOverheadBytes = 16;

}  // namespace

MergingCursor::MergingCursor(std::vector<SsTableCursor> cursors) : cursors_(std::move(cursors)) {
  for (std::size_t i = 0; i < cursors_.size(); ++i) {
    if (!cursors_[i].sound()) sound_ = false;
    if (cursors_[i].valid()) heap_.push_back(i);
  }
  // after() says whether a comes after b, so the heap's front is the cursor with the smallest key.
  // Among equal keys, the lower index is at the front.
  std::ranges::make_heap(heap_, [this](std::size_t a, std::size_t b) { return after(a, b); });
}

bool MergingCursor::after(std::size_t a, std::size_t b) const {
  const auto& ka = cursors_[a].entry().key;
  const auto& kb = cursors_[b].entry().key;
  if (BytesLess::less(kb, ka)) return true;
  if (BytesLess::less(ka, kb)) return false;
  return a > b;  // equal keys: the earlier cursor first
}

void MergingCursor::next() {
  if (!valid()) return;
  const auto cmp = [this](std::size_t a, std::size_t b) { return after(a, b); };
  // pop_heap moves the smallest cursor to the back, where it is advanced. It is then pushed back
  // into place, or dropped once it is exhausted.
  std::ranges::pop_heap(heap_, cmp);
  SsTableCursor& moved = cursors_[heap_.back()];
  moved.next();
  // An unsound input stops the merge, because valid() is false from now on.
  if (!moved.sound()) {
    sound_ = false;
    return;
  }
  if (moved.valid()) {
    std::ranges::push_heap(heap_, cmp);
  } else {
    heap_.pop_back();
  }
}

CompactionOutputWriter::CompactionOutputWriter(std::string dir, std::size_t level,
                                               std::uint64_t target_file_bytes,
                                               std::uint64_t block_bytes,
                                               std::uint64_t bits_per_key, const Hasher& hasher,
                                               std::uint64_t& next_file_id)
    : dir_(std::move(dir)),
      level_(level),
      target_file_bytes_(target_file_bytes),
      block_bytes_(block_bytes),
      bits_per_key_(bits_per_key),
      hasher_(&hasher),
      next_file_id_(&next_file_id),
      first_file_id_(next_file_id) {}

Status CompactionOutputWriter::add(std::span<const std::uint8_t> internal_key,
                                   std::span<const std::uint8_t> value) {
  if (!builder_) {
    // An output never replaces an existing file. Normally the number is
    // fresh, but a counter that was not stored back after a failed
    // compaction, or a crash, can hand out a number again; writing over that
    // file could destroy a table that a level or the saved manifest still
    // names. Such numbers are skipped.
    std::string name;
    std::string path;
    // Every number tried is used up, whether or not its file exists. At level 2 with the counter
    // at 7 and l2-7.sst present, the file becomes l2-8.sst and the counter ends at 9.
    do {
      name = "l" + std::to_string(level_) + "-" + std::to_string(*next_file_id_) + ".sst";
      ++*next_file_id_;
      path = util::join_path(dir_, name);
    } while (NB_TRY(util::path_exists(path)));
    builder_.emplace(NB_TRY(SsTableBuilder::create(path, block_bytes_, bits_per_key_, *hasher_)));
    begun_.push_back(name);
    outputs_.push_back(CompactionOutput{std::move(name), {}, {}});
    first_key_.assign(internal_key.begin(), internal_key.end());
  }
  NB_TRY(builder_->add(internal_key, value));
  last_key_.assign(internal_key.begin(), internal_key.end());
  // A 20-byte key with a 100-byte value adds 136. The entry that crosses the target stays in the
  // current file, which is then closed, so the next add opens a fresh file.
  running_ += internal_key.size() + value.size() + kEntryOverheadBytes;
  if (running_ >= target_file_bytes_) NB_TRY(finish_output());
  return {};
}

Status CompactionOutputWriter::finish_output() {
  NB_TRY(builder_->finish());
  builder_.reset();
  running_ = 0;
  std::tie(outputs_.back().min_key, outputs_.back().max_key) =
      sorted_key_range(first_key_, last_key_);
  return {};
}

Result<std::vector<CompactionOutput>> CompactionOutputWriter::finish() {
  if (builder_) NB_TRY(finish_output());
  return std::move(outputs_);
}

void CompactionOutputWriter::discard() {
  builder_.reset();
  for (const std::string& name : begun_) {
    ignore_error(util::remove_file(util::join_path(dir_, name)),
                 "no level names the file; one left behind only makes a later output skip its number");
  }
  begun_.clear();
  outputs_.clear();
  running_ = 0;
  *next_file_id_ = first_file_id_;
}

}  // namespace nimbrook::storage
