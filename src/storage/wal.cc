#include "storage/wal.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "ledger/internal_key.h"
#include "storage/wal_format.h"
#include "util/crc32.h"
#include "util/file.h"

namespace nimbrook::storage {
namespace {

void put_u32_le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

NimbrookError too_large(std::uint64_t payload_bytes) {
  return NimbrookError::io("wal record of " + std::to_string(payload_bytes) +
                           " bytes exceeds the limit of " + std::to_string(kWalMaxPayloadBytes) +
                           " bytes");
}

// Empties `frame` and gives it the room of the header (left to fill in)
// and of a payload of `payload_bytes`.
void start_frame(std::vector<std::uint8_t>& frame, std::size_t payload_bytes) {
  frame.clear();
  frame.reserve(kWalFrameHeaderBytes + payload_bytes);
  frame.resize(kWalFrameHeaderBytes);
}

// Fills in the header of a frame whose payload follows the reserved header.
void seal_frame(std::vector<std::uint8_t>& frame, std::uint32_t magic) {
  const std::span<const std::uint8_t> payload(frame.data() + kWalFrameHeaderBytes,
                                              frame.size() - kWalFrameHeaderBytes);
  assert(payload.size() <= kWalMaxPayloadBytes);
  put_u32_le(frame.data(), magic);
  put_u32_le(frame.data() + 4, static_cast<std::uint32_t>(payload.size()));
  put_u32_le(frame.data() + 8, wal_crc32(payload));
}

// True when `frames` is a run of complete frames (checked in debug builds).
[[maybe_unused]] bool whole_frames(std::span<const std::uint8_t> frames) {
  std::size_t offset = 0;
  while (frames.size() - offset >= kWalFrameHeaderBytes) {
    const std::uint32_t magic = get_u32_le(frames.data() + offset);
    const std::uint32_t length = get_u32_le(frames.data() + offset + 4);
    if (magic != kWalRecordMagic && magic != kWalBatchMagic) return false;
    if (length > frames.size() - offset - kWalFrameHeaderBytes) return false;
    offset += kWalFrameHeaderBytes + length;
  }
  return offset == frames.size();
}

class PosixWalFile final : public WalFile {
 public:
  explicit PosixWalFile(util::File file) : file_(std::move(file)) {}

  Result<std::size_t> write_some(std::span<const std::uint8_t> data) override {
    return file_.write_some(data);
  }
  Status sync_data() override { return file_.sync_data(); }
  Status truncate(std::uint64_t length) override { return file_.truncate(length); }
  Result<std::uint64_t> size() override { return file_.size(); }

 private:
  util::File file_;
};

}  // namespace

std::uint32_t wal_crc32(std::span<const std::uint8_t> bytes) { return util::crc32(bytes); }

Result<std::vector<std::uint8_t>> encode_record_frame(std::span<const std::uint8_t> internal_key,
                                                      std::span<const std::uint8_t> value,
                                                      std::optional<std::uint64_t> opt_a,
                                                      std::optional<std::uint64_t> opt_b) {
  std::vector<std::uint8_t> frame;
  NB_TRY(encode_record_frame_into(frame, internal_key, value, opt_a, opt_b));
  return frame;
}

Status encode_record_frame_into(std::vector<std::uint8_t>& frame,
                                std::span<const std::uint8_t> internal_key,
                                std::span<const std::uint8_t> value,
                                std::optional<std::uint64_t> opt_a,
                                std::optional<std::uint64_t> opt_b) {
  const std::size_t payload_bytes =
      ledger::fact_write_payload_size(internal_key.size(), value.size(), opt_a, opt_b);
  if (payload_bytes > kWalMaxPayloadBytes) return fail(too_large(payload_bytes));
  start_frame(frame, payload_bytes);
  ledger::append_fact_write_payload(frame, internal_key, value, opt_a, opt_b);
  seal_frame(frame, kWalRecordMagic);
  return {};
}

Status encode_fact_frame_into(std::vector<std::uint8_t>& frame,
                              std::span<const std::uint8_t> user_key, std::uint64_t commit_ts,
                              std::uint64_t valid_from, std::uint64_t valid_to,
                              std::span<const std::uint8_t> value,
                              std::optional<std::uint64_t> opt_a,
                              std::optional<std::uint64_t> opt_b) {
  const std::size_t payload_bytes =
      ledger::fact_write_payload_size(user_key.size() + ledger::kInternalKeySuffixBytes,
                                      ledger::FactValue::encoded_size(value.size()), opt_a, opt_b);
  if (payload_bytes > kWalMaxPayloadBytes) return fail(too_large(payload_bytes));
  start_frame(frame, payload_bytes);
  ledger::append_fact_write_payload(frame, user_key, commit_ts, valid_from, valid_to, value, opt_a,
                                    opt_b);
  seal_frame(frame, kWalRecordMagic);
  return {};
}

Result<std::vector<std::uint8_t>> encode_record_frame(const ledger::FactWrite& write) {
  return encode_record_frame(write.internal_key, write.value, write.opt_a, write.opt_b);
}

Result<std::vector<std::uint8_t>> encode_batch_frame(std::span<const ledger::FactWrite> writes) {
  // Sizes are summed in 64 bits: far below any wrap for writes held in memory.
  std::uint64_t payload_bytes = kWalBatchCountBytes;
  for (const auto& w : writes) {
    payload_bytes += kWalBatchEntryLengthBytes +
                     ledger::fact_write_payload_size(w.internal_key.size(), w.value.size(),
                                                     w.opt_a, w.opt_b);
  }
  // Within the limit, the count and every entry length also fit in a u32.
  if (payload_bytes > kWalMaxPayloadBytes) return fail(too_large(payload_bytes));
  std::vector<std::uint8_t> frame;
  start_frame(frame, static_cast<std::size_t>(payload_bytes));
  frame.resize(kWalFrameHeaderBytes + kWalBatchCountBytes);
  put_u32_le(frame.data() + kWalFrameHeaderBytes, static_cast<std::uint32_t>(writes.size()));
  for (const auto& w : writes) {
    const std::size_t length_at = frame.size();
    frame.resize(length_at + kWalBatchEntryLengthBytes);
    ledger::append_fact_write_payload(frame, w.internal_key, w.value, w.opt_a, w.opt_b);
    const std::size_t entry_bytes = frame.size() - length_at - kWalBatchEntryLengthBytes;
    put_u32_le(frame.data() + length_at, static_cast<std::uint32_t>(entry_bytes));
  }
  seal_frame(frame, kWalBatchMagic);
  return frame;
}

Result<std::unique_ptr<WalFile>> open_posix_wal_file(const std::string& path) {
  util::File file = NB_TRY(util::File::open_append(path));
  return std::make_unique<PosixWalFile>(std::move(file));
}

Wal::Wal(std::unique_ptr<WalFile> file, std::string path, std::uint64_t fsync_every_n)
    : path_(std::move(path)), fsync_every_n_(std::max<std::uint64_t>(fsync_every_n, 1)),
      file_(std::move(file)) {}

Result<std::unique_ptr<Wal>> Wal::open(const std::string& path, std::uint64_t fsync_every_n) {
  auto file = NB_TRY(open_posix_wal_file(path));
  return with_file(std::move(file), path, fsync_every_n);
}

std::unique_ptr<Wal> Wal::with_file(std::unique_ptr<WalFile> file, std::string path,
                                    std::uint64_t fsync_every_n) {
  return std::unique_ptr<Wal>(new Wal(std::move(file), std::move(path), fsync_every_n));
}

Wal::~Wal() {
  std::lock_guard lock(mu_);
  // A failed sync whose error cannot even be allocated is dropped all the same.
  try {
    ignore_error(file_->sync_data(), "a dropped log has no caller to report a sync failure to");
  } catch (const std::bad_alloc&) {
  }
}

Status Wal::append(const ledger::FactWrite& write) {
  const auto frame = NB_TRY(encode_record_frame(write));
  std::lock_guard lock(mu_);
  return remember_failure_locked(append_locked(frame, 1, SyncPolicy::Counted));
}

Wal::Clock::duration Wal::enqueue(std::span<const std::uint8_t> frame) {
  assert(whole_frames(frame));
  return pending_.push(frame);
}

Status Wal::append_batch(std::span<const ledger::FactWrite> writes) {
  if (writes.empty()) return {};
  if (writes.size() == 1) return append(writes.front());
  const auto frame = NB_TRY(encode_batch_frame(writes));
  std::lock_guard lock(mu_);
  return remember_failure_locked(append_locked(frame, writes.size(), SyncPolicy::Counted));
}

Status Wal::append_frames(std::span<const std::uint8_t> frames, std::uint64_t record_count,
                          SyncPolicy policy) {
  assert(whole_frames(frames));
  if (frames.empty()) return {};
  std::lock_guard lock(mu_);
  return remember_failure_locked(append_locked(frames, record_count, policy));
}

Status Wal::append_locked(std::span<const std::uint8_t> frames, std::uint64_t record_count,
                          SyncPolicy policy, Stage* failed_at) {
  return append_after_locked(pending_.take(std::move(spare_)), frames, record_count, policy,
                             failed_at);
}

Status Wal::append_after_locked(PendingFrames::Taken queued, std::span<const std::uint8_t> frames,
                                std::uint64_t record_count, SyncPolicy policy, Stage* failed_at) {
  if (queued.records == 0) {
    spare_ = std::move(queued);
    return write_locked(frames, record_count, policy, failed_at);
  }
  // Writes acknowledged earlier go first, and are synced with this append:
  // the backlog they count in is measured until they are durable. Frames
  // taken go back to the queue unless they were written, even when memory
  // runs short on the way.
  const std::uint64_t queued_records = queued.records;
  const std::size_t queued_bytes = queued.bytes.size();
  const auto put_back = [&] {
    queued.bytes.resize(queued_bytes);
    pending_.put_back(std::move(queued));
  };
  Status written;
  try {
    queued.bytes.insert(queued.bytes.end(), frames.begin(), frames.end());
    written =
        write_locked(queued.bytes, queued_records + record_count, SyncPolicy::Always, failed_at);
  } catch (...) {
    put_back();
    throw;
  }
  if (!written) {
    put_back();
    return written;
  }
  pending_.mark_durable(queued);
  queued.bytes.clear();
  spare_ = std::move(queued);
  return {};
}

Status Wal::write_locked(std::span<const std::uint8_t> frames, std::uint64_t record_count,
                         SyncPolicy policy, Stage* failed_at) {
  if (frames.empty()) return {};
  if (broken_) {
    if (failed_at != nullptr) *failed_at = Stage::Write;
    return fail(NimbrookError::io("log " + path_ +
                                  " refuses appends: a failed append could not be cut back"));
  }
  // The length to restore if this append fails: the mutex keeps every other
  // writer of this file out until the append is complete or undone.
  const std::uint64_t start = NB_TRY(file_->size());
  try {
    for (std::span<const std::uint8_t> rest = frames; !rest.empty();) {
      auto written = file_->write_some(rest);
      if (written && *written == 0) {
        written = fail(NimbrookError::io("write " + path_ + ": no bytes written"));
      }
      if (!written) {
        if (failed_at != nullptr) *failed_at = Stage::Write;
        return restore_length_locked(start, written.error());
      }
      rest = rest.subspan(*written);
    }
    records_since_sync_ += record_count;
    if (policy == SyncPolicy::Always || records_since_sync_ >= fsync_every_n_) {
      if (auto synced = file_->sync_data(); !synced) {
        // The frames are cut back out, so they no longer count as unsynced.
        records_since_sync_ -= record_count;
        if (failed_at != nullptr) *failed_at = Stage::Sync;
        return restore_length_locked(start, synced.error());
      }
      records_since_sync_ = 0;
    }
  } catch (...) {
    // Memory ran short while a failure was being reported, before its frames
    // were cut back out: the log takes no append until they are.
    broken_ = true;
    if (file_->truncate(start)) broken_ = false;
    throw;
  }
  return {};
}

Status Wal::write_pending(Stage* failed_at) {
  std::lock_guard lock(mu_);
  return remember_failure_locked(append_locked({}, 0, SyncPolicy::Always, failed_at));
}

void Wal::bound_backlog(Clock::duration max_age) {
  // A wait for the holder's release is cut into short slices, so that the
  // backlog is looked at again when the hold ends.
  constexpr auto kHeldSlice = std::chrono::milliseconds(1);
  for (;;) {
    if (failed()) return;
    const std::optional<Clock::duration> age = pending_.backlog_age();
    if (!age || *age <= max_age) return;
    if (pending_.held()) {
      pending_.wait_while_held(kHeldSlice);
      continue;
    }
    std::lock_guard lock(mu_);
    // A write that held the mutex meanwhile may have made the backlog durable.
    const std::optional<Clock::duration> now_age = pending_.backlog_age();
    if (!now_age || *now_age <= max_age) return;
    if (pending_.empty()) {
      // What is old is being written by a holder, not queued: wait for it.
      if (!pending_.held()) return;
      continue;
    }
    if (!remember_failure_locked(append_locked({}, 0, SyncPolicy::Always))) return;
  }
}

Status Wal::write_held(const PendingFrames::Taken& held) {
  std::lock_guard lock(mu_);
  // A writer that took frames before the hold and failed put them back
  // meanwhile: older than the held ones, they go first, in the same write.
  // No other writer takes while the queue is held, so none is out now.
  NB_TRY(remember_failure_locked(append_after_locked(pending_.take_put_back(std::move(spare_)),
                                                     held.bytes, held.records, SyncPolicy::Always,
                                                     nullptr)));
  pending_.mark_durable(held);
  return {};
}

void Wal::release_pending(PendingFrames::Taken held, bool held_durable) {
  if (held_durable) {
    // Only the held frames: older ones a writer put back stay queued even
    // if the flush's table file holds them too. Written twice is harmless
    // (replay inserts the same key); dropped on a guess would not be.
    pending_.mark_durable(held);
  } else {
    pending_.put_back(std::move(held));
  }
  pending_.release();
}

Status Wal::restore_length_locked(std::uint64_t length, const NimbrookError& cause) {
  if (auto cut = file_->truncate(length); !cut) {
    // A torn frame may now sit where the next frame would go; appending after
    // it would make every later write unreachable at replay.
    broken_ = true;
    return fail(NimbrookError::io(cause.detail() + "; cutting the log back failed: " +
                                  cut.error().detail()));
  }
  return fail(cause);
}

Status Wal::remember_failure_locked(Status status) {
  if (!status) note_failure_locked(status.error());
  return status;
}

void Wal::note_failure_locked(const NimbrookError& cause) noexcept {
  if (failure_) return;
  // The flag first: the failure counts even if its text cannot be kept.
  failed_.store(true, std::memory_order_release);
  try {
    failure_ = cause;
  } catch (...) {
    failure_ = NimbrookError(cause.kind());
  }
}

Status Wal::sync() {
  std::lock_guard lock(mu_);
  NB_TRY(remember_failure_locked(file_->sync_data()));
  records_since_sync_ = 0;
  return {};
}

Status Wal::truncate() {
  std::lock_guard lock(mu_);
  NB_TRY(file_->truncate(0));
  NB_TRY(file_->sync_data());
  records_since_sync_ = 0;
  // Nothing is left in the file, torn or unsynced.
  broken_ = false;
  clear_failure_locked();
  return {};
}

void Wal::remember_failure(const NimbrookError& cause) noexcept {
  std::lock_guard lock(mu_);
  note_failure_locked(cause);
}

void Wal::clear_failure() {
  std::lock_guard lock(mu_);
  clear_failure_locked();
}

void Wal::clear_failure_locked() {
  failure_.reset();
  failed_.store(false, std::memory_order_release);
}

Status Wal::cut_back_to(std::uint64_t length) {
  std::lock_guard lock(mu_);
  if (NB_TRY(file_->size()) > length) NB_TRY(file_->truncate(length));
  return file_->sync_data();
}

std::uint64_t Wal::records_since_sync() const {
  std::lock_guard lock(mu_);
  return records_since_sync_;
}

bool Wal::usable() const {
  std::lock_guard lock(mu_);
  return !broken_;
}

std::optional<NimbrookError> Wal::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

}  // namespace nimbrook::storage
