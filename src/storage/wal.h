// The write-ahead log of one shard: a file of checksummed frames, each one
// write (a record frame) or several writes (a batch frame); see wal_format.h.
//
// A `Wal` is the single gate through which a log file is changed. It is
// thread-safe: one mutex serialises every append, sync, cut-back and
// truncate, so the shard thread and a group-commit thread can share one
// `Wal` and frames never interleave or land in a hole left by a truncate.
// The file is opened with O_APPEND, so every write lands at the current end.
//
// Appends never leave a torn frame inside the log: the file length is
// recorded before each append and restored when the write or its sync fails.
// If that cut-back fails too, the `Wal` refuses every later append with Io
// until the log is truncated.
//
// Failure memory: the first failed write or sync is kept (`failure()`) until
// a truncation empties the log. While it is kept, writes that were
// acknowledged before (frames that were never written, or written but not
// synced) may be missing from the file; the owner must make them durable
// another way (a flush to a table file) before it acknowledges more.
//
// Write order. Caller-thread writes queue their frames here (`enqueue`)
// instead of writing them; a group-commit thread appends them (`write_pending`).
// Every append of any writer first takes the queued frames and writes them
// ahead of its own in the same write, under the mutex, so the file always
// holds frames in the order their writes were acknowledged: after any crash
// the writes left in a log are a prefix of those acknowledged. A flush holds
// the queue (`hold_pending`) from its seal to its truncation; while it is
// held, appends leave the queued frames alone (only the holder appends then).
// A group-commit write may still be out with older frames when the hold
// begins: if it fails, its frames go back ahead of the held ones, and
// `write_held` writes them first. Frames taken are never dropped unless
// durable, whichever of the two fails, in whichever order (wal_pending.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "ledger/record.h"
#include "storage/wal_pending.h"

namespace nimbrook::storage {

// CRC-32 with the IEEE polynomial, as zlib computes it.
std::uint32_t wal_crc32(std::span<const std::uint8_t> bytes);

// Encoders of whole frames. Each fails with Io, writing nothing, when the
// payload would exceed kWalMaxPayloadBytes: replay would take such a frame
// for the end of the log and drop it with everything after it.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_record_frame(const ledger::FactWrite& write);
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_record_frame(
    std::span<const std::uint8_t> internal_key, std::span<const std::uint8_t> value,
    std::optional<std::uint64_t> opt_a, std::optional<std::uint64_t> opt_b);
// The same frame, written into `frame` (its earlier contents replaced), so
// that a caller encoding one frame after another reuses one buffer.
[[nodiscard]] Status encode_record_frame_into(std::vector<std::uint8_t>& frame,
                                              std::span<const std::uint8_t> internal_key,
                                              std::span<const std::uint8_t> value,
                                              std::optional<std::uint64_t> opt_a,
                                              std::optional<std::uint64_t> opt_b);
// The record frame of the write of `value` under `user_key` at `commit_ts`,
// valid in [valid_from, valid_to), written into `frame` as above: the same
// bytes as the frame of its encoded internal key and FactValue.
[[nodiscard]] Status encode_fact_frame_into(std::vector<std::uint8_t>& frame,
                                            std::span<const std::uint8_t> user_key,
                                            std::uint64_t commit_ts, std::uint64_t valid_from,
                                            std::uint64_t valid_to,
                                            std::span<const std::uint8_t> value,
                                            std::optional<std::uint64_t> opt_a,
                                            std::optional<std::uint64_t> opt_b);
// A batch frame of all `writes` in order (any count; the `Wal` uses it for two
// or more). A batch too large for one frame is refused whole, never split.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_batch_frame(
    std::span<const ledger::FactWrite> writes);

// What replay read from a log file.
struct WalReplay {
  std::vector<ledger::FactWrite> writes;  // in log order
  // Offset just past the last whole frame (a batch frame with a valid checksum
  // counts as whole). Bytes beyond it are a torn tail that must be cut off
  // before anything is appended.
  std::uint64_t valid_bytes = 0;
  std::uint64_t file_bytes = 0;  // the file's length when replay read it
  // Why replay took the bytes from `valid_bytes` on for a torn tail (such as
  // "zero bytes to the end of the file"); empty when it read every byte.
  std::string torn_tail;
};

// The file operations a `Wal` needs. The default implementation is a POSIX
// O_APPEND descriptor; tests substitute one that fails or writes short.
class WalFile {
 public:
  virtual ~WalFile() = default;
  // Appends a prefix of `data` at the end of the file with one write; returns
  // how many bytes it took (possibly fewer than asked).
  [[nodiscard]] virtual Result<std::size_t> write_some(std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual Status sync_data() = 0;
  [[nodiscard]] virtual Status truncate(std::uint64_t length) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> size() = 0;
};

// Opens `path` for appending (O_APPEND, created with mode 0666 if missing).
[[nodiscard]] Result<std::unique_ptr<WalFile>> open_posix_wal_file(const std::string& path);

class Wal {
 public:
  // When an append syncs: every `fsync_every_n` writes, or after this append.
  enum class SyncPolicy { Counted, Always };
  // Which step of an append failed.
  enum class Stage { Write, Sync };
  using Clock = PendingFrames::Clock;

  // Opens (creating if missing) the log at `path`. `fsync_every_n` below 1
  // counts as 1. Failure: Io.
  [[nodiscard]] static Result<std::unique_ptr<Wal>> open(const std::string& path,
                                                         std::uint64_t fsync_every_n);
  // As `open`, over a caller-supplied file (the fault-injection seam).
  static std::unique_ptr<Wal> with_file(std::unique_ptr<WalFile> file, std::string path,
                                        std::uint64_t fsync_every_n);

  // Reads the log at `path` from its start without changing it (see
  // wal_replay.cc). Replay ends quietly, with the writes read before it, at
  // the tail a crash leaves: a frame cut short (its claimed end past the end
  // of the file), a damaged frame with no whole frame past its claimed end
  // (a length above the limit claims nothing: then no whole frame after it
  // at all), or zero bytes from the damage to the end of the file. Failures,
  // each naming the file and the offset: Io for a missing or unreadable
  // file; WalMagicMismatch for an unknown magic that is not the start of a
  // zero-filled tail; WalCrcMismatch for damage with a whole frame after it
  // (both offsets named); InvalidVarint for a checksummed payload that does
  // not decode.
  [[nodiscard]] static Result<WalReplay> replay(const std::string& path);

  // Syncs the file's data (errors ignored: nothing can report them here).
  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  // Every append below writes the queued frames first (see Write order).
  // Appends one record frame. Failure: Io, with the log as it was before.
  [[nodiscard]] Status append(const ledger::FactWrite& write);
  // No writes: nothing happens. One: exactly `append`. More: one batch frame.
  [[nodiscard]] Status append_batch(std::span<const ledger::FactWrite> writes);
  // Appends whole, already encoded frames holding `record_count` writes with
  // one write. On failure the frames are cut back out and the caller still
  // owns them for another attempt.
  // REQUIRES: `frames` is a concatenation of complete frames.
  [[nodiscard]] Status append_frames(std::span<const std::uint8_t> frames,
                                     std::uint64_t record_count, SyncPolicy policy);

  // Group commit -----------------------------------------------------------
  // Queues the frame of one acknowledged write (REQUIRES: one whole record
  // frame, queued in commit order). Returns how long the oldest queued write
  // that is not yet durable has waited.
  Clock::duration enqueue(std::span<const std::uint8_t> frame);
  // Appends every queued frame with one write and syncs; nothing queued (or
  // the queue held) is success. On failure the frames stay queued, at the
  // head, and `failed_at` (when given) tells which step failed.
  [[nodiscard]] Status write_pending(Stage* failed_at = nullptr);
  // Bounds the backlog: when the oldest queued write that is not yet durable
  // has waited longer than `max_age`, writes and syncs the queue (waiting
  // for a running write or for the holder's release as needed) until it has
  // not. Returns at once when the log has failed (its owner settles that).
  void bound_backlog(Clock::duration max_age);
  // How long the oldest queued write not yet durable has waited; none when
  // every queued write is durable.
  std::optional<Clock::duration> backlog_age() const { return pending_.backlog_age(); }
  bool pending_empty() const { return pending_.empty(); }
  // Blocks until queued frames can be written, or until `stop` is set and
  // `wake_pending_waiter` called.
  void wait_for_pending(const std::atomic<bool>& stop) { pending_.wait(stop); }
  void wake_pending_waiter() { pending_.wake(); }

  // Takes the queued frames (those of the writes being sealed) for the
  // caller to write with `write_held`, and holds the queue: frames queued
  // from now on stay queued until `release_pending`.
  PendingFrames::Taken hold_pending() { return pending_.hold(); }
  // Appends and syncs frames taken by `hold_pending`, after the older frames
  // a failed group-commit write put back during the hold, with one write.
  // On failure the held frames stay with the caller, the older ones queued.
  [[nodiscard]] Status write_held(const PendingFrames::Taken& held);
  // Ends the hold. `held` are the frames `hold_pending` took: durable (written
  // by write_held, or in a table file) or put back into the queue, behind
  // older frames put back and ahead of every newer one. Older frames put
  // back stay queued either way.
  void release_pending(PendingFrames::Taken held, bool held_durable);

  // Syncs the file's data; on success no write is left unsynced.
  [[nodiscard]] Status sync();
  // Cuts the file to zero length and syncs; on success the log takes appends
  // again and forgets any earlier failure. Failure: Io.
  [[nodiscard]] Status truncate();
  // Cuts a torn tail found by replay: shortens the file to `length` if it is
  // longer, then syncs. Failure: Io.
  [[nodiscard]] Status cut_back_to(std::uint64_t length);

  const std::string& path() const { return path_; }
  std::uint64_t records_since_sync() const;
  // False once a failed append could not be cut back out of the file.
  bool usable() const;
  // Forgets the remembered failure. REQUIRES: every write acknowledged so
  // far is durable elsewhere (in table files a saved manifest names).
  void clear_failure();
  // Counts `cause` as a failure of the log (kept unless one is already):
  // for frames its writer gave up on, which the owner must make durable
  // another way.
  void remember_failure(const NimbrookError& cause) noexcept;
  // The first write or sync failure since the log was last truncated.
  std::optional<NimbrookError> failure() const;
  // Whether there is such a failure; lock-free, for hot paths.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  Wal(std::unique_ptr<WalFile> file, std::string path, std::uint64_t fsync_every_n);

  // Appends the queued frames (unless held) and then `frames`, with one
  // write; queued frames put back on failure, marked durable on success.
  // REQUIRES: mu_ held.
  Status append_locked(std::span<const std::uint8_t> frames, std::uint64_t record_count,
                       SyncPolicy policy, Stage* failed_at = nullptr);
  // As append_locked, with `queued` taken from the queue by the caller.
  Status append_after_locked(PendingFrames::Taken queued, std::span<const std::uint8_t> frames,
                             std::uint64_t record_count, SyncPolicy policy, Stage* failed_at);
  // Writes `frames` and syncs as `policy` says. REQUIRES: mu_ held.
  Status write_locked(std::span<const std::uint8_t> frames, std::uint64_t record_count,
                      SyncPolicy policy, Stage* failed_at);
  Status restore_length_locked(std::uint64_t length, const NimbrookError& cause);
  // Keeps the first failure. REQUIRES: mu_ held.
  Status remember_failure_locked(Status status);
  void note_failure_locked(const NimbrookError& cause) noexcept;  // REQUIRES: mu_ held
  void clear_failure_locked();  // REQUIRES: mu_ held

  const std::string path_;
  const std::uint64_t fsync_every_n_;

  mutable std::mutex mu_;
  std::unique_ptr<WalFile> file_;         // guarded by mu_
  std::uint64_t records_since_sync_ = 0;  // guarded by mu_
  bool broken_ = false;                   // guarded by mu_: a cut-back failed
  std::optional<NimbrookError> failure_;  // guarded by mu_
  std::atomic<bool> failed_{false};       // failure_ is set; written under mu_
  PendingFrames::Taken spare_;            // guarded by mu_: an earlier take, to recycle
  PendingFrames pending_;                 // its own lock; taken under mu_ to be written
};

}  // namespace nimbrook::storage
