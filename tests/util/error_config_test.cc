/*
 * Checks `NimbrookError`'s display texts and kinds, the mapping of OS and allocation failures to
 * OutOfMemory, the write-stored mark, NB_TRY propagation, and the rules of `Config::validate`.
 * Error tests compare `to_string()` and `kind()` with fixed expectations. Config tests set each
 * bounded field on its bound and one step past it, and compare the detail of the first rule that
 * fails.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"

namespace nimbrook {
namespace {

TEST(NimbrookError, DisplayTextsCarryTheirPrefixes) {
  struct Row { NimbrookError error; const char* text; };
  // Each text is the kind's prefix, followed by ": " and the detail only when one is given, as the
  // two WalMagicMismatch rows show.
  const Row rows[] = {
      {NimbrookError::io("disk gone"), "io error: disk gone"},
      {NimbrookError::invalid_varint(), "invalid varint"},
      {NimbrookError(ErrorKind::WalCrcMismatch), "wal crc mismatch"},
      {NimbrookError(ErrorKind::WalMagicMismatch), "wal magic mismatch"},
      {NimbrookError(ErrorKind::WalMagicMismatch, "log l at offset 3 has no frame magic"),
       "wal magic mismatch: log l at offset 3 has no frame magic"},
      {NimbrookError(ErrorKind::InvalidVarint, "log l at offset 0"),
       "invalid varint: log l at offset 0"},
      {NimbrookError::sstable_format("x"), "sstable format error: x"},
      {NimbrookError::manifest_format("x"), "manifest format error: x"},
      {NimbrookError::invalid_config("x"), "config error: x"},
      {NimbrookError::sql_parse("x"), "sql parse error: x"},
      {NimbrookError::sql_execution("x"), "sql execution error: x"},
      {NimbrookError::not_found(), "not found"},
      {NimbrookError::channel_closed(), "channel closed"},
      {NimbrookError::feature_not_enabled("x"), "feature not enabled: x"},
      {NimbrookError::llm_not_available(), "LLM not available (no model loaded)"},
      {NimbrookError::llm("x"), "LLM error: x"},
      {NimbrookError::utf8("x"), "utf8 error: x"},
      {NimbrookError::int_conversion("x"), "int conversion error: x"},
      {NimbrookError::out_of_memory("put of a 9-byte value"),
       "out of memory: put of a 9-byte value"},
      {NimbrookError(ErrorKind::OutOfMemory), "out of memory"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.to_string(), row.text);
  // os_error adds the system's message for the errno and the number itself after the caller's
  // text.
  EXPECT_EQ(NimbrookError::os_error(2, "open f").to_string(),
            "io error: open f: No such file or directory (os error 2)");
}

TEST(NimbrookError, AnOperatingSystemThatRunsShortOfMemorySaysOutOfMemory) {
  // ENOMEM changes the kind to OutOfMemory and the prefix with it, while the text keeps its errno
  // part (12).
  const NimbrookError short_of_memory = NimbrookError::os_error(ENOMEM, "mmap /d/l2-35.sst");
  EXPECT_EQ(short_of_memory.kind(), ErrorKind::OutOfMemory);
  EXPECT_EQ(short_of_memory.to_string(),
            "out of memory: mmap /d/l2-35.sst: Cannot allocate memory (os error 12)");
  // A thread the system refuses is not memory: it stays an I/O failure.
  EXPECT_EQ(NimbrookError::os_error(EAGAIN, "").kind(), ErrorKind::Io);
}

TEST(NimbrookError, AStoredWriteIsDataOfTheErrorNotOfItsText) {
  NimbrookError flush = NimbrookError::out_of_memory("flushing the memtable of shard 0");
  EXPECT_FALSE(flush.write_stored());
  NimbrookError stored = flush;
  // The mark goes on the copy only. It leaves the text alone but takes part in equality, so the
  // two errors differ.
  stored.mark_write_stored();
  EXPECT_TRUE(stored.write_stored());
  EXPECT_EQ(stored.to_string(), flush.to_string());
  EXPECT_NE(stored, flush);
}

Result<int> half(int v) {
  // Odd values fail, even ones halve.
  if (v % 2) return fail(NimbrookError::invalid_varint());
  return v / 2;
}
// NB_TRY unwraps `half(v)` or returns its error from `quarter`: 8 gives 4 then 2, while 6 gives 3
// and then fails on the second halving.
Result<int> quarter(int v) { return half(NB_TRY(half(v))); }

TEST(NimbrookError, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().kind(), ErrorKind::InvalidVarint);
}

TEST(NimbrookError, AllocationFailuresBecomeOutOfMemoryAndOtherExceptionsPass) {
  const auto what = [] { return std::string("copy of 7 rows"); };
  // catch_out_of_memory runs the callable and turns `std::bad_alloc` into an OutOfMemory error
  // whose detail is what `what()` returns.
  const Result<int> bad_alloc =
      catch_out_of_memory(what, []() -> Result<int> { throw std::bad_alloc(); });
  EXPECT_EQ(bad_alloc, Result<int>(fail(NimbrookError::out_of_memory("copy of 7 rows"))));
  // A container asked to grow past what it can ever hold.
  const Status too_long = catch_out_of_memory(what, []() -> Status {
    std::vector<int> v;
    // Reserving past `max_size()` throws `std::length_error`, which is reported as out of memory
    // too.
    v.reserve(v.max_size() + 1);
    return {};
  });
  EXPECT_EQ(too_long.error().to_string(), "out of memory: copy of 7 rows");
  EXPECT_EQ(catch_out_of_memory(what, [] { return Result<int>(5); }), Result<int>(5));
  // Any other exception is passed on to the caller.
  EXPECT_THROW(static_cast<void>(catch_out_of_memory(
                   what, []() -> Status { throw std::runtime_error("not memory"); })),
               std::runtime_error);
  // A message that cannot be allocated either leaves the kind alone.
  const auto no_text = []() -> std::string { throw std::bad_alloc(); };
  // If building the message itself fails to allocate, the error keeps the OutOfMemory kind with no
  // detail.
  EXPECT_EQ(out_of_memory_error(no_text), NimbrookError(ErrorKind::OutOfMemory));
  // Unless the caller named the call in a text that needs no allocation.
  EXPECT_EQ(out_of_memory_error(no_text, "put"), NimbrookError::out_of_memory("put"));
  // The fixed text given last is used when `what` cannot allocate, for catch_out_of_memory as for
  // out_of_memory_error.
  EXPECT_EQ(catch_out_of_memory(no_text, []() -> Status { throw std::bad_alloc(); }, "flushing"),
            Status(fail(NimbrookError::out_of_memory("flushing"))));
}

TEST(Config, DefaultsAreValid) { EXPECT_TRUE(Config{}.validate().has_value()); }

TEST(Config, ValidationReportsOnlyTheFirstFailingRule) {
  Config c;
  // Both fields are out of range, but the wal rule is reported, so it is checked before
  // `shard_count`.
  c.wal_fsync_every_n_records = 0;
  c.shard_count = 0;
  EXPECT_EQ(c.validate().error().to_string(),
            "config error: wal_fsync_every_n_records must be > 0");
}

TEST(Config, BoundsAreInclusive) {
  // `set(c, true)` steps one past the bound that `set(c, false)` sits on.
  struct Row { void (*set)(Config&, bool past); const char* message; };
  // Each `set` puts the field on its bound, or one step past it when `past` is true. The
  // UINT64_MAX row checks that the largest value still fails the upper bound.
  const Row rows[] = {
      {[](Config& c, bool b) { c.memtable_max_bytes = b ? 1023 : 1024; },
       "memtable_max_bytes must be >= 1024"},
      {[](Config& c, bool b) { c.sstable_block_bytes = b ? 511 : 512; },
       "sstable_block_bytes must be >= 512"},
      {[](Config& c, bool b) { c.bloom_bits_per_key = b ? 3 : 4; },
       "bloom_bits_per_key must be >= 4"},
      {[](Config& c, bool b) { c.compaction_max_levels = b ? 1 : 2; },
       "compaction_max_levels must be >= 2"},
      {[](Config& c, bool b) { c.shard_count = b ? 0 : 1; }, "shard_count must be > 0"},
      {[](Config& c, bool b) { c.shard_count = b ? 1025 : 1024; }, "shard_count must be <= 1024"},
      {[](Config& c, bool b) { c.shard_count = b ? UINT64_MAX : 1024; },
       "shard_count must be <= 1024"},
      {[](Config& c, bool b) { c.compaction_l0_threshold = b ? 0 : 1; },
       "compaction_l0_threshold must be > 0"},
  };
  for (const auto& row : rows) {
    Config at, past;
    row.set(at, false);
    row.set(past, true);
    EXPECT_TRUE(at.validate().has_value()) << row.message;
    ASSERT_FALSE(past.validate().has_value()) << row.message;
    // `detail()` is the text without the "config error: " prefix.
    EXPECT_EQ(past.validate().error().detail(), row.message);
  }
}

TEST(Config, AiBatchLimitsAreCheckedOnlyWhenTheRuntimeIsOn) {
  Config c;
  c.ai_batch_window_ms = 0;
  c.ai_batch_max_events = 0;
  // The default config leaves the AI runtime off, so zero batch limits pass validation.
  EXPECT_TRUE(c.validate().has_value());
  c.ai_runtime_enabled = true;
  EXPECT_EQ(c.validate().error().detail(), "ai_batch_window_ms must be > 0");
  c.ai_batch_window_ms = 1;
  // With the window fixed, the next rule in order, the event limit, is reported.
  EXPECT_EQ(c.validate().error().detail(), "ai_batch_max_events must be > 0");
}

}  // namespace
}  // namespace nimbrook
