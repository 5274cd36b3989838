/*
 * Exercises the write-ahead log end to end: writes are encoded into frames, appended singly, in
 * batches or as pre-encoded frames, and read back with Wal::replay. The helpers build writes,
 * hand-made frames and fault-injecting files. open_faulty hands one Faults object to
 * FaultyWalFile, and tests reassign that object between calls to switch write, sync and truncate
 * failures on and off. They also read its sync count afterwards. The replay tables pin which
 * damage ends the log cleanly at the last whole frame and which is an error, and they check that
 * replay leaves the file untouched. Other tests cover sync counting, truncation, cut-back after a
 * torn append, remembered failures, the payload limit, the queue of caller-thread frames, and
 * concurrent appenders.
 */
#include "storage/wal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "ledger/internal_key.h"
#include "storage/wal_format.h"
#include "storage/faulty_wal_file.h"
#include "test_dir.h"
#include "util/file.h"

namespace nimbrook::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ledger::FactWrite;

// Builds a write whose internal key is the user key with ts, and whose value is encoded with the
// validity bounds fixed at 0 and 10. Tests compare whole FactWrite values after replay, so equal
// arguments must give equal writes.
FactWrite make_write(std::string_view user, std::uint64_t ts, std::string_view value,
                     std::optional<std::uint64_t> opt_b = std::nullopt) {
  const Bytes user_key(user.begin(), user.end());
  const Bytes v(value.begin(), value.end());
  return FactWrite{std::nullopt, opt_b, ledger::encode_internal_key(user_key, ts),
                   ledger::FactValue::encode(0, 10, v)};
}

// Returns the file's full contents. Tests use it to compare bytes after appends, failed appends
// and replays.
Bytes read_all(const std::string& path) { return util::read_file(path).value(); }

// Replay loops reuse one path and expect file_bytes to equal the row's size, so each call must
// leave the file holding exactly these bytes.
void write_all(const std::string& path, const Bytes& bytes) {
  auto file = util::File::create(path).value();
  ASSERT_TRUE(file.write_all(bytes).has_value());
}

// On failure, the error text is only built when the expectation fails. An empty vector is then
// returned so the caller's comparison fails too instead of crashing.
std::vector<FactWrite> replay_writes(const std::string& path) {
  auto replayed = Wal::replay(path);
  EXPECT_TRUE(replayed.has_value()) << replayed.error().to_string();
  return replayed ? replayed->writes : std::vector<FactWrite>{};
}

// Low byte first: 0x12345678 is pushed as 78 56 34 12.
void put_u32_le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Hand-built frame: a 12-byte header of magic, payload length and the payload's wal_crc32, each
// little-endian, followed by the payload. Because the checksum is right, these frames reach the
// payload decoder with chosen contents.
Bytes frame(std::uint32_t magic, const Bytes& payload) {
  Bytes out;
  put_u32_le(out, magic);
  put_u32_le(out, static_cast<std::uint32_t>(payload.size()));
  put_u32_le(out, wal_crc32(payload));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// write_budget is how many bytes get written before writes fail. max_write caps what one write
// call accepts, forcing short writes. SIZE_MAX leaves that cap off.
Faults write_fails_after(std::size_t bytes, std::size_t max_write = SIZE_MAX) {
  Faults faults;
  faults.write_budget = bytes;
  faults.max_write = max_write;
  return faults;
}

Faults sync_fails() {
  Faults faults;
  faults.fail_sync = true;
  return faults;
}

// fsync_every_n defaults to 1000, so counted syncs do not fire in short tests unless a test asks
// for a smaller count.
std::unique_ptr<Wal> open_faulty(const std::string& path, Faults& faults,
                                 std::uint64_t fsync_every_n = 1000) {
  auto inner = open_posix_wal_file(path).value();
  return Wal::with_file(std::make_unique<FaultyWalFile>(std::move(inner), faults), path,
                        fsync_every_n);
}

// The caller-thread path encodes a frame from the write's parts, before the
// write reaches its memtable: byte for byte the frame of its encoded
// internal key and FactValue.
TEST(Wal, RecordFrameOfAWritesPartsIsTheFrameOfItsEncodedKeyAndValue) {
  // Each field feeds both encoders: the parts-based encoder directly, and encode_record_frame
  // through a FactWrite built from the same values.
  struct Row {
    std::string user_key;
    std::uint64_t ts, valid_from, valid_to;
    std::string value;
    std::optional<std::uint64_t> opt_b;
  };
  // Covers an empty key and value, a NUL inside the key, the extremes of ts and validity with
  // valid_to below valid_from, a 300-byte value whose length needs more than one varint byte, and
  // opt_b with and without a value.
  const Row rows[] = {
      {"k", 1, 0, UINT64_MAX, "v", 1},
      {"", 0, 5, 6, "", std::nullopt},
      {std::string("a\0b", 3), UINT64_MAX, UINT64_MAX, 0, std::string(300, 'x'), 1ULL << 40},
  };
  for (const Row& row : rows) {
    const Bytes key(row.user_key.begin(), row.user_key.end());
    const Bytes value(row.value.begin(), row.value.end());
    // Had the encoder appended instead, the leading 0xff would remain and the comparison below
    // would fail.
    Bytes of_parts = {0xff};  // replaced whole
    ASSERT_TRUE(encode_fact_frame_into(of_parts, key, row.ts, row.valid_from, row.valid_to, value,
                                       std::nullopt, row.opt_b)
                    .has_value());
    const FactWrite write{std::nullopt, row.opt_b, ledger::encode_internal_key(key, row.ts),
                          ledger::FactValue::encode(row.valid_from, row.valid_to, value)};
    // Both paths must yield identical bytes, or a replayed frame from one path would differ from
    // the other.
    EXPECT_EQ(of_parts, encode_record_frame(write).value()) << row.user_key;
  }
}

TEST(Wal, RecordFrameIsByteExact) {
  TestDir dir;
  const std::string path = dir.path("shard-0.wal");
  const FactWrite write{std::nullopt, std::nullopt,
                        Bytes{0x6b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
                        ledger::FactValue::encode(0, 10, Bytes{0x76})};
  // 44 bytes in all: a 12-byte header followed by the payload that the checksum check below
  // covers.
  const Bytes expected = {0x4c, 0x41, 0x57, 0x53, 0x20, 0x00, 0x00, 0x00, 0x54, 0xdf, 0xb8,
                          0x75, 0x0b, 0x6b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x01, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x01, 0x76, 0x00};
  EXPECT_EQ(encode_record_frame(write).value(), expected);
  {
    // The inner scope closes the log before the file is read, so the append is complete on disk.
    auto wal = Wal::open(path, 128).value();
    ASSERT_TRUE(wal->append(write).has_value());
  }
  EXPECT_EQ(read_all(path), expected);
  // Pins wal_crc32 itself. A changed checksum function cannot pass by changing the encoder and
  // decoder together.
  EXPECT_EQ(wal_crc32(std::span(expected).subspan(12)), 0x75b8df54u);
  auto replayed = Wal::replay(path).value();
  EXPECT_EQ(replayed.writes, std::vector<FactWrite>{write});
  // The whole 44-byte file is valid, with no tail.
  EXPECT_EQ(replayed.valid_bytes, 44u);
}

TEST(Wal, AppendsAndBatchesReplayInOrder) {
  TestDir dir;
  const std::string path = dir.path("log");
  const std::vector<FactWrite> batch = {make_write("b", 2, "x", 7), make_write("c", 3, "")};
  {
    auto wal = Wal::open(path, 128).value();
    ASSERT_TRUE(wal->append(make_write("a", 1, "first")).has_value());
    // An empty batch writes nothing: the file still holds exactly the first record's frame.
    ASSERT_TRUE(wal->append_batch({}).has_value());
    EXPECT_EQ(read_all(path).size(), encode_record_frame(make_write("a", 1, "first"))->size());
    ASSERT_TRUE(wal->append_batch(batch).has_value());
    ASSERT_TRUE(wal->append_batch(std::vector{make_write("d", 4, "one")}).has_value());
  }
  const Bytes bytes = read_all(path);
  const Bytes batch_frame = encode_batch_frame(batch).value();
  const Bytes single = encode_record_frame(make_write("d", 4, "one")).value();
  // A one-write batch is stored as a plain record frame, not a batch frame.
  EXPECT_EQ(Bytes(bytes.end() - single.size(), bytes.end()), single);  // a batch of one is a record
  // Batch frames open with their own magic, distinct from the record magic, which is how replay
  // tells them apart.
  EXPECT_EQ(Bytes(batch_frame.begin(), batch_frame.begin() + 4), (Bytes{0x43, 0x42, 0x57, 0x53}));
  // Replay flattens batches into the write sequence in append order.
  EXPECT_EQ(replay_writes(path), (std::vector<FactWrite>{make_write("a", 1, "first"), batch[0],
                                                         batch[1], make_write("d", 4, "one")}));
}

TEST(Wal, SyncsEveryNRecordsCountingBatchWrites) {
  TestDir dir;
  Faults faults;
  // With fsync_every_n of 3, every third counted record triggers a sync.
  auto wal = open_faulty(dir.path("log"), faults, 3);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(wal->append(make_write("k", i, "v")).has_value());
  EXPECT_EQ(faults.syncs, 0);
  // records_since_sync counts records appended since the last sync.
  EXPECT_EQ(wal->records_since_sync(), 2u);
  ASSERT_TRUE(wal->append(make_write("k", 2, "v")).has_value());
  EXPECT_EQ(faults.syncs, 1);
  EXPECT_EQ(wal->records_since_sync(), 0u);
  // An empty batch adds nothing to the count.
  ASSERT_TRUE(wal->append_batch({}).has_value());
  EXPECT_EQ(wal->records_since_sync(), 0u);
  std::vector<FactWrite> five;
  for (int i = 0; i < 5; ++i) five.push_back(make_write("b", 10 + i, "v"));
  // The five writes count as five records. Two would already have been enough to reach 3, and the
  // sync resets the count to zero instead of carrying over the remainder. Had two been carried,
  // the next record would have made three and synced, and the count after the forced sync below
  // would read 4, not 3.
  ASSERT_TRUE(wal->append_batch(five).has_value());
  EXPECT_EQ(faults.syncs, 2);
  ASSERT_TRUE(wal->append(make_write("k", 20, "v")).has_value());
  const Bytes frame = encode_record_frame(make_write("k", 21, "v")).value();
  // SyncPolicy::Always syncs whatever the count, then resets it.
  ASSERT_TRUE(wal->append_frames(frame, 1, Wal::SyncPolicy::Always).has_value());
  EXPECT_EQ(faults.syncs, 3);
  EXPECT_EQ(wal->records_since_sync(), 0u);
}

TEST(Wal, TruncateEmptiesTheLogAndNextAppendStartsAtZero) {
  TestDir dir;
  const std::string path = dir.path("log");
  auto wal = Wal::open(path, 128).value();
  ASSERT_TRUE(wal->append(make_write("a", 1, "v")).has_value());
  ASSERT_TRUE(wal->append(make_write("b", 2, "v")).has_value());
  ASSERT_TRUE(wal->truncate().has_value());
  EXPECT_TRUE(replay_writes(path).empty());
  EXPECT_EQ(wal->records_since_sync(), 0u);
  ASSERT_TRUE(wal->append(make_write("c", 3, "v")).has_value());
  // The file is exactly one frame, so truncate moved the write position back to zero along with
  // the length, leaving no gap in front.
  EXPECT_EQ(read_all(path), encode_record_frame(make_write("c", 3, "v")).value());
}

TEST(Wal, ReplayOfDamagedFilesEndsCleanlyOrFailsAsSpecified) {
  TestDir dir;
  const Bytes a = encode_record_frame(make_write("a", 1, "va")).value();
  const Bytes b = encode_record_frame(make_write("b", 2, "vb")).value();
  const FactWrite wa = make_write("a", 1, "va"), wb = make_write("b", 2, "vb");
  Bytes b_flipped = b;
  // Byte 20 lies in the payload, past the 12-byte header, so the frame's checksum no longer
  // matches.
  b_flipped[20] ^= 0x01;
  Bytes a_huge = a;  // length field 0xffffffff
  // Bytes 4 to 7 are the length field.
  a_huge[4] = a_huge[5] = a_huge[6] = a_huge[7] = 0xff;
  Bytes a_past_end = a;  // length within the limit but past the end of the file
  a_past_end[4] = 0x00;
  a_past_end[5] = 0x00;
  a_past_end[6] = 0x00;
  // 0x04000000 is 67108864 bytes, exactly the payload limit, so the length is accepted but reaches
  // far past the end of the file.
  a_past_end[7] = 0x04;
  // Batch frames built by hand: count 3 with two entries, then a record.
  Bytes pa = wa.encode_payload(), pb = wb.encode_payload();
  // A batch payload is a u32 count, then for each entry a u32 length and the encoded write. This
  // one claims 3 entries but holds 2.
  Bytes short_batch;
  put_u32_le(short_batch, 3);
  put_u32_le(short_batch, static_cast<std::uint32_t>(pa.size()));
  short_batch.insert(short_batch.end(), pa.begin(), pa.end());
  put_u32_le(short_batch, static_cast<std::uint32_t>(pb.size()));
  short_batch.insert(short_batch.end(), pb.begin(), pb.end());
  // The first entry's length runs far beyond its payload.
  Bytes overrunning_entry;  // entry length far beyond the payload
  put_u32_le(overrunning_entry, 2);
  put_u32_le(overrunning_entry, 0xfffffff0);
  overrunning_entry.insert(overrunning_entry.end(), pa.begin(), pa.end());
  Bytes zero_count;
  put_u32_le(zero_count, 0);
  // The checksum is correct for these two bytes, so the failure comes from decoding, not from
  // detecting damage.
  const Bytes undecodable_record = frame(kWalRecordMagic, Bytes{0x7f, 0x01});
  Bytes undecodable_entry;
  put_u32_le(undecodable_entry, 1);
  put_u32_le(undecodable_entry, 2);
  undecodable_entry.insert(undecodable_entry.end(), {0x7f, 0x01});

  // When error is set, replay must fail with that kind. Otherwise it must return these writes and
  // stop after valid_bytes.
  struct Row {
    const char* name;
    Bytes file;
    std::optional<ErrorKind> error;
    std::vector<FactWrite> writes;
    std::uint64_t valid_bytes;
  };
  // Where replay stops after the first frame, valid_bytes is one frame's size.
  const std::uint64_t fa = a.size();
  // The rule the rows pin: damage to the last frame, a torn length, or trailing zero bytes reads
  // as a torn tail, and replay ends cleanly after the last whole frame. The same damage followed
  // by a whole frame is an error. A claimed length reaching past the end is still a tail, even
  // when a whole frame lies inside. A short batch count yields the entries present. An overrunning
  // entry yields none of that batch. A zero count is 16 bytes: the header plus the count.
  const Row rows[] = {
      {"empty file", {}, std::nullopt, {}, 0},
      {"partial header", Bytes(a.begin(), a.begin() + 11), std::nullopt, {}, 0},
      {"last frame lacks its final byte", cat({a, Bytes(b.begin(), b.end() - 1)}), std::nullopt,
       {wa}, fa},
      {"byte flipped in the last payload", cat({a, b_flipped}), std::nullopt, {wa}, fa},
      {"byte flipped in a payload a whole frame follows", cat({a, b_flipped, a}),
       ErrorKind::WalCrcMismatch, {}, 0},
      {"length above the limit in the last frame", cat({a, a_huge}), std::nullopt, {wa}, fa},
      {"length above the limit before a whole frame", cat({a, a_huge, b}),
       ErrorKind::WalCrcMismatch, {}, 0},
      {"length past the end of the file", cat({a, a_past_end}), std::nullopt, {wa}, fa},
      // A torn frame's payload may hold anything, a log image included.
      {"length past the end with a whole frame inside the claimed payload", cat({a, a_past_end, b}),
       std::nullopt, {wa}, fa},
      {"zero bytes for a header", cat({Bytes(4, 0x00), Bytes(8, 0x00)}), std::nullopt, {}, 0},
      {"zero bytes after a good frame", cat({a, Bytes(4096, 0x00)}), std::nullopt, {wa}, fa},
      {"fewer zero bytes than a header", cat({a, Bytes(5, 0x00)}), std::nullopt, {wa}, fa},
      {"magic cut short by zero bytes", cat({a, Bytes{0x4c, 0x41}, Bytes(30, 0x00)}), std::nullopt,
       {wa}, fa},
      {"a magic and zero bytes", cat({a, Bytes(b.begin(), b.begin() + 4), Bytes(40, 0x00)}),
       std::nullopt, {wa}, fa},
      {"payload ending in zero bytes", cat({a, Bytes(b.begin(), b.begin() + 20), Bytes(24, 0x00)}),
       std::nullopt, {wa}, fa},
      {"unknown magic", cat({Bytes(4, 0x00), Bytes(8, 0x11)}), ErrorKind::WalMagicMismatch, {}, 0},
      {"zero bytes before a whole frame", cat({a, Bytes(12, 0x00), b}), ErrorKind::WalMagicMismatch,
       {}, 0},
      {"a magic and zero bytes before a whole frame",
       cat({a, Bytes(b.begin(), b.begin() + 4), Bytes(8, 0x00), b}), ErrorKind::InvalidVarint, {}, 0},
      {"batch count larger than its entries", cat({frame(kWalBatchMagic, short_batch), b}),
       std::nullopt, {wa, wb, wb}, frame(kWalBatchMagic, short_batch).size() + b.size()},
      {"batch entry running past its payload", cat({frame(kWalBatchMagic, overrunning_entry), b}),
       std::nullopt, {wb}, frame(kWalBatchMagic, overrunning_entry).size() + b.size()},
      {"batch of zero writes", cat({frame(kWalBatchMagic, zero_count), a}), std::nullopt, {wa},
       16 + fa},
      {"batch payload under four bytes at the end", cat({a, frame(kWalBatchMagic, Bytes{1, 0})}),
       std::nullopt, {wa}, fa},
      {"batch payload under four bytes before a whole frame",
       cat({a, frame(kWalBatchMagic, Bytes{1, 0}), b}), ErrorKind::WalCrcMismatch, {}, 0},
      {"checksummed record that does not decode", cat({a, undecodable_record}),
       ErrorKind::InvalidVarint, {}, 0},
      {"checksummed batch entry that does not decode",
       cat({a, frame(kWalBatchMagic, undecodable_entry)}), ErrorKind::InvalidVarint, {}, 0},
  };
  const std::string path = dir.path("log");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_all(path, row.file);
    auto got = Wal::replay(path);
    // An error row must fail with exactly that kind and, like success rows, leave the file byte
    // for byte as written.
    if (row.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), *row.error);
      EXPECT_EQ(read_all(path), row.file);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->writes, row.writes);
    EXPECT_EQ(got->valid_bytes, row.valid_bytes);
    // file_bytes is the full size even when valid_bytes stops earlier, so the caller can see how
    // much tail remains.
    EXPECT_EQ(got->file_bytes, row.file.size());
    EXPECT_EQ(read_all(path), row.file);  // replay never changes the file
  }
  // A missing file is an Io error, not an empty log.
  EXPECT_EQ(Wal::replay(dir.path("missing")).error().kind(), ErrorKind::Io);
}

TEST(Wal, ErrorsAboutADamagedLogNameTheFileAndTheOffset) {
  TestDir dir;
  const Bytes a = encode_record_frame(make_write("a", 1, "va")).value();
  const Bytes b = encode_record_frame(make_write("b", 2, "vb")).value();
  const std::string path = dir.path("shard-0.wal");
  // The damaged frame is the second one, starting right after the first frame.
  const std::string at_second = "log " + path + " at offset " + std::to_string(a.size());
  Bytes flipped = cat({a, a, b, b});
  // a.size() + 15 is 3 bytes into the second frame's payload. The message must name that offset
  // and the next whole frame, at 2 * a.size().
  flipped[a.size() + 15] ^= 0x40;  // inside the second frame's payload
  struct Row {
    const char* name;
    Bytes file;
    std::string error;
  };
  const Row rows[] = {
      {"checksum mismatch before a whole frame", flipped,
       "wal crc mismatch: log " + path + " is damaged at offset " + std::to_string(a.size()) +
           " (checksum mismatch) and holds a whole frame after it, at offset " +
           std::to_string(2 * a.size()) + "; the file is left as it is"},
      {"unknown magic", cat({a, Bytes{1, 2, 3, 4}, Bytes(8, 0x00), b}),
       "wal magic mismatch: " + at_second + " has no frame magic"},
      {"checksummed frame that does not decode", cat({a, frame(kWalRecordMagic, Bytes{0x7f, 0x01})}),
       "invalid varint: " + at_second + " holds a frame that does not decode"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_all(path, row.file);
    const auto got = Wal::replay(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), row.error);
    EXPECT_EQ(read_all(path), row.file);
  }
}

// A crash mid-append leaves the last frame cut short anywhere, or leaves
// zero bytes where the file grew but its pages never reached the disk. Either
// way the log replays to the frame before and takes new appends, whatever the
// torn frame holds: here also a value that is itself a log image.
TEST(Wal, ATornLastFrameReplaysToThePreviousFrameAndTakesNewAppends) {
  TestDir dir;
  // The first part of each round's log must survive every cut of the frame that follows it.
  const std::vector<FactWrite> kept = {make_write("a", 1, "one"), make_write("b", 2, "two")};
  const std::vector<FactWrite> last_batch = {make_write("c", 3, "three"), make_write("d", 4, "")};
  Bytes image = cat({encode_record_frame(make_write("x", 7, "inner")).value(),
                     encode_batch_frame(std::vector{make_write("y", 8, "1"), make_write("z", 9, "2")})
                         .value()});
  // The value embeds whole frames followed by "tail". A cut inside them must not make replay take
  // the embedded frames as log entries.
  const FactWrite holds_image = make_write("e", 3, std::string(image.begin(), image.end()) + "tail");
  struct Last {
    const char* name;
    std::function<Status(Wal&)> append;
  };
  const Last lasts[] = {
      {"record", [&](Wal& w) { return w.append(last_batch[0]); }},
      {"batch", [&](Wal& w) { return w.append_batch(last_batch); }},
      {"record whose value is a log image", [&](Wal& w) { return w.append(holds_image); }},
  };
  const std::string full = dir.path("full");
  const std::string path = dir.path("torn");
  for (const Last& last : lasts) {
    {
      // The truncate resets the shared file each round, so after this scope it holds only the kept
      // frames and kept_bytes is their size.
      auto wal = Wal::open(full, 128).value();
      ASSERT_TRUE(wal->truncate().has_value());
      for (const FactWrite& w : kept) ASSERT_TRUE(wal->append(w).has_value());
    }
    const std::uint64_t kept_bytes = read_all(full).size();
    {
      // The log is reopened and one more frame is appended, so the bytes past kept_bytes are
      // exactly that frame.
      auto wal = Wal::open(full, 128).value();
      ASSERT_TRUE(last.append(*wal).has_value());
    }
    const Bytes bytes = read_all(full);
    // Each cut position is tried twice: truncated there, and zero-filled from there to 100 bytes
    // past the whole frame's end, which models a file that grew without its pages reaching the
    // disk.
    for (const bool zero_filled : {false, true}) {
      for (std::size_t cut = kept_bytes; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << last.name << (zero_filled ? ", zero-filled" : ", cut")
                                        << " at " << cut);
        // Zeros where the frame already ends in zero bytes leave it whole.
        if (zero_filled && std::all_of(bytes.begin() + cut, bytes.end(), [](auto c) { return c == 0; })) {
          continue;
        }
        Bytes torn(bytes.begin(), bytes.begin() + cut);
        // Resizing past the full length makes the zeros extend beyond where the whole frame would
        // have ended.
        if (zero_filled) torn.resize(bytes.size() + 100, 0x00);
        write_all(path, torn);
        const WalReplay replayed = Wal::replay(path).value();
        ASSERT_EQ(replayed.writes, kept);
        ASSERT_EQ(replayed.valid_bytes, kept_bytes);
        // A torn tail is reported exactly when the file holds bytes past the kept frames.
        ASSERT_EQ(replayed.torn_tail.empty(), torn.size() == kept_bytes);
        {
          auto wal = Wal::open(path, 128).value();
          // Cutting back to valid_bytes removes the torn bytes, so the new frame directly follows
          // the last whole frame and replays after it.
          ASSERT_TRUE(wal->cut_back_to(replayed.valid_bytes).has_value());
          ASSERT_TRUE(wal->append(make_write("f", 5, "after")).has_value());
        }
        auto expected = kept;
        expected.push_back(make_write("f", 5, "after"));
        ASSERT_EQ(replay_writes(path), expected);
      }
    }
  }
}

TEST(Wal, FailedAppendsLeaveTheLogAsItWas) {
  struct Row {
    const char* name;
    Faults faults;
  };
  // 17 bytes passes the 12-byte header and ends inside the payload. 30 bytes in writes of at most
  // 7 means five calls (7, 7, 7, 7, 2) before the failure.
  const Row rows[] = {
      {"write fails at once", write_fails_after(0)},
      {"write fails after part of the frame", write_fails_after(17)},
      {"write fails after short writes", write_fails_after(30, 7)},
      {"sync fails after a whole write", sync_fails()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    const std::string path = dir.path("log");
    Faults faults;
    // fsync_every_n of 1 makes every append sync, so the sync-failure row fails inside the append
    // itself.
    auto wal = open_faulty(path, faults, 1);
    ASSERT_TRUE(wal->append(make_write("a", 1, "before")).has_value());
    const Bytes before = read_all(path);
    // Changing faults only now lets the first append succeed. The wrapper sees the new settings
    // because it shares this object.
    faults = row.faults;
    auto failed = wal->append(make_write("b", 2, "lost"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    // Whatever part of the frame got written was cut back, so the file is byte-identical.
    EXPECT_EQ(read_all(path), before);
    auto failed_batch = wal->append_batch(std::vector{make_write("b", 2, "x"), make_write("c", 3, "y")});
    ASSERT_FALSE(failed_batch.has_value());
    EXPECT_EQ(read_all(path), before);
    // Failed appends add nothing to the unsynced count.
    EXPECT_EQ(wal->records_since_sync(), 0u);
    faults = Faults{};
    ASSERT_TRUE(wal->append(make_write("d", 4, "after")).has_value());
    // A failure the log could undo leaves it usable, and the next append lands right after the
    // earlier frame.
    EXPECT_TRUE(wal->usable());
    EXPECT_EQ(replay_writes(path),
              (std::vector{make_write("a", 1, "before"), make_write("d", 4, "after")}));
  }
}

TEST(Wal, TheFirstFailedWriteOrSyncIsRememberedUntilATruncationEmptiesTheLog) {
  struct Row {
    const char* name;
    Faults faults;
    std::function<Status(Wal&)> failing;
    std::string error;
  };
  // A budget of 3 fails the batch inside its header. The sync rows fail through append_frames with
  // Always and through a direct sync.
  const Row rows[] = {
      {"a record's write", write_fails_after(0),
       [](Wal& w) { return w.append(make_write("b", 2, "x")); }, "injected write failure"},
      {"a batch's write", write_fails_after(3),
       [](Wal& w) { return w.append_batch(std::vector{make_write("b", 2, "x"), make_write("c", 3, "y")}); },
       "injected write failure"},
      {"queued frames' sync", sync_fails(),
       [](Wal& w) {
         const Bytes f = encode_record_frame(make_write("b", 2, "x")).value();
         return w.append_frames(f, 1, Wal::SyncPolicy::Always);
       },
       "injected sync failure"},
      {"a direct sync", sync_fails(), [](Wal& w) { return w.sync(); }, "injected sync failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    Faults faults;
    // The default sync count of 1000 keeps appends from syncing here, so only the failing step
    // touches sync.
    auto wal = open_faulty(dir.path("log"), faults);
    ASSERT_TRUE(wal->append(make_write("a", 1, "v")).has_value());
    EXPECT_FALSE(wal->failure().has_value());
    EXPECT_FALSE(wal->failed());
    faults = row.faults;
    ASSERT_FALSE(row.failing(*wal).has_value());
    faults = Faults{};
    // Later successes do not make up for writes that may be missing.
    ASSERT_TRUE(wal->append(make_write("d", 4, "v")).has_value());
    ASSERT_TRUE(wal->sync().has_value());
    EXPECT_TRUE(wal->failed());
    // The remembered failure is the first one, with that step's message, even after a later append
    // and sync succeed.
    EXPECT_EQ(wal->failure(), NimbrookError::io(row.error));
    // Only a truncation clears it, since the log is then empty and nothing can be missing.
    ASSERT_TRUE(wal->truncate().has_value());
    EXPECT_FALSE(wal->failed());
    EXPECT_FALSE(wal->failure().has_value());
  }
}

TEST(Wal, ATruncationMakesALogThatRefusedAppendsTakeThemAgain) {
  TestDir dir;
  const std::string path = dir.path("log");
  Faults faults;
  auto wal = open_faulty(path, faults);
  // The append fails after 5 bytes, and the cut-back of those bytes also fails, which leaves the
  // log unusable.
  faults.write_budget = 5;
  faults.fail_truncate = true;
  ASSERT_FALSE(wal->append(make_write("a", 1, "torn")).has_value());
  ASSERT_FALSE(wal->usable());
  faults = Faults{};
  // A truncation that succeeds empties the file and lifts the refusal.
  ASSERT_TRUE(wal->truncate().has_value());
  EXPECT_TRUE(wal->usable());
  ASSERT_TRUE(wal->append(make_write("b", 2, "after")).has_value());
  // The 5 torn bytes went with the truncation; only the new write remains.
  EXPECT_EQ(replay_writes(path), std::vector{make_write("b", 2, "after")});
}

TEST(Wal, ShortWritesAreCompletedByLooping) {
  TestDir dir;
  const std::string path = dir.path("log");
  // The budget never runs out, but each write call takes one byte, so a frame is written only if
  // append keeps calling until every byte is out.
  Faults faults = write_fails_after(SIZE_MAX, 1);
  auto wal = open_faulty(path, faults);
  const std::vector<FactWrite> writes = {make_write("a", 1, "x"), make_write("b", 2, "y")};
  ASSERT_TRUE(wal->append(writes[0]).has_value());
  ASSERT_TRUE(wal->append(writes[1]).has_value());
  EXPECT_EQ(replay_writes(path), writes);
}

TEST(Wal, FailedCutBackMakesTheLogRefuseLaterAppends) {
  TestDir dir;
  const std::string path = dir.path("log");
  Faults faults;
  auto wal = open_faulty(path, faults);
  ASSERT_TRUE(wal->append(make_write("a", 1, "kept")).has_value());
  // The cut-back after the failed write fails too, so the 5 written bytes stay in the file.
  faults.write_budget = 5;
  faults.fail_truncate = true;
  const auto first = wal->append(make_write("b", 2, "torn"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(wal->usable());
  faults = Faults{};
  const auto later = wal->append(make_write("c", 3, "refused"));
  ASSERT_FALSE(later.has_value());
  // Refusals name the file. They apply even with faults off, and they cover append_frames as well.
  EXPECT_EQ(later.error(),
            NimbrookError::io("log " + path +
                              " refuses appends: a failed append could not be cut back"));
  const Bytes frame = encode_record_frame(make_write("c", 3, "refused")).value();
  EXPECT_FALSE(wal->append_frames(frame, 1, Wal::SyncPolicy::Always).has_value());
  // The torn frame is a tail replay stops at; nothing was appended after it.
  const WalReplay replayed = Wal::replay(path).value();
  EXPECT_EQ(replayed.writes, std::vector{make_write("a", 1, "kept")});
  // The 5 torn bytes remain as a tail after the one kept frame.
  EXPECT_EQ(replayed.file_bytes, replayed.valid_bytes + 5);
}

TEST(Wal, OversizedRecordsAreRefusedBeforeAnythingIsWritten) {
  TestDir dir;
  const std::string path = dir.path("log");
  auto wal = Wal::open(path, 128).value();
  const Bytes ikey = ledger::encode_internal_key(Bytes{'k'}, 1);
  // payload = 1 + 11 (key) + 4 (varint of the value length) + value + 1 (flags)
  const std::size_t fitting_value = kWalMaxPayloadBytes - 17;
  FactWrite fits{std::nullopt, std::nullopt, ikey, Bytes(fitting_value, 0x5a)};
  ASSERT_EQ(fits.encode_payload().size(), kWalMaxPayloadBytes);
  FactWrite too_big = fits;
  // One more byte makes the payload 67108865, one over the limit.
  too_big.value.push_back(0x5a);

  const auto refused = wal->append(too_big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), NimbrookError::io("wal record of 67108865 bytes exceeds the limit of "
                                               "67108864 bytes"));
  // The size check happens before any write, so the file stays empty.
  EXPECT_EQ(read_all(path).size(), 0u);
  // Each half fits alone, but the two together, plus the batch count and entry lengths, exceed the
  // limit, so the whole batch is refused.
  FactWrite half{std::nullopt, std::nullopt, ikey, Bytes(kWalMaxPayloadBytes / 2, 0x33)};
  const auto refused_batch = wal->append_batch(std::vector{half, half});
  ASSERT_FALSE(refused_batch.has_value());
  EXPECT_EQ(refused_batch.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_all(path).size(), 0u);

  // A refusal does not block later appends, and a payload of exactly the limit is written and
  // replays intact.
  ASSERT_TRUE(wal->append(fits).has_value());
  ASSERT_TRUE(wal->append(make_write("z", 2, "after")).has_value());
  const auto writes = replay_writes(path);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], fits);  // exactly the limit is accepted
}

TEST(Wal, RandomDamageGivesAnErrorOrACleanEndNeverACrash) {
  TestDir dir;
  const std::string path = dir.path("log");
  {
    auto wal = Wal::open(path, 128).value();
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(wal->append(make_write("k" + std::to_string(i), i, "value")).has_value());
    }
    ASSERT_TRUE(wal->append_batch(std::vector{make_write("x", 7, "1"), make_write("y", 8, "2")})
                    .has_value());
  }
  const Bytes good = read_all(path);
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    Bytes damaged = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // One to four random positions are overwritten with random bytes. Positions may repeat.
      damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
    }
    // About a third of the rounds also cut the file at a random length, possibly to zero.
    if (rng() % 3 == 0) damaged.resize(rng() % damaged.size());
    write_all(path, damaged);
    auto got = Wal::replay(path);
    // A replay that succeeds must stay within the damaged file, and can return at most the 8
    // writes that were logged: 6 records plus a batch of 2.
    if (got) {
      ASSERT_LE(got->valid_bytes, damaged.size());
      ASSERT_LE(got->writes.size(), 8u);
    }
  }
}

// The tests use commit timestamps as sequence numbers, so this list shows which writes reached the
// log and in what order.
std::vector<std::uint64_t> logged_stamps(const std::string& path) {
  std::vector<std::uint64_t> stamps;
  for (const FactWrite& w : replay_writes(path)) {
    stamps.push_back(ledger::decode_internal_key(w.internal_key).value().commit_ts);
  }
  return stamps;
}

// Frames queued by caller threads stand for writes acknowledged before any
// later append: every append writes them first, so that a crash never keeps
// a later write without the earlier ones.
TEST(Wal, EveryAppendWritesTheQueuedFramesFirst) {
  struct Row {
    const char* name;
    std::function<Status(Wal&)> append;
    std::vector<std::uint64_t> logged;
  };
  const Row rows[] = {
      {"a record", [](Wal& w) { return w.append(make_write("c", 3, "v")); }, {1, 2, 3}},
      {"a batch",
       [](Wal& w) { return w.append_batch(std::vector{make_write("c", 3, "v"), make_write("d", 4, "v")}); },
       {1, 2, 3, 4}},
      {"whole frames",
       [](Wal& w) {
         return w.append_frames(encode_record_frame(make_write("c", 3, "v")).value(), 1,
                                Wal::SyncPolicy::Counted);
       },
       {1, 2, 3}},
      {"the queue alone", [](Wal& w) { return w.write_pending(); }, {1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    const std::string path = dir.path("log");
    Faults faults;
    auto wal = open_faulty(path, faults);
    // Enqueued frames are held in memory, not written, until an append or write_pending takes
    // them.
    wal->enqueue(encode_record_frame(make_write("a", 1, "v")).value());
    wal->enqueue(encode_record_frame(make_write("b", 2, "v")).value());
    // backlog_age has a value only while the queue is non-empty.
    ASSERT_TRUE(wal->backlog_age().has_value());
    // A failed append leaves the log as it was and the frames queued.
    faults = write_fails_after(0);
    ASSERT_FALSE(row.append(*wal).has_value());
    EXPECT_TRUE(read_all(path).empty());
    EXPECT_FALSE(wal->pending_empty());
    faults = Faults{};
    // On the retry, the queued frames 1 and 2 come out before the append's own writes.
    ASSERT_TRUE(row.append(*wal).has_value());
    EXPECT_EQ(logged_stamps(path), row.logged);
    // The queued writes were synced with it: nothing is left waiting.
    EXPECT_TRUE(wal->pending_empty());
    EXPECT_FALSE(wal->backlog_age().has_value());
    EXPECT_EQ(wal->records_since_sync(), 0u);
  }
}

TEST(Wal, ABacklogOlderThanTheBoundIsSyncedBeforeTheWriterGoesOn) {
  TestDir dir;
  const std::string path = dir.path("log");
  Faults faults;
  auto wal = open_faulty(path, faults);
  wal->enqueue(encode_record_frame(make_write("a", 1, "v")).value());
  // A freshly queued frame is younger than 60 seconds, so nothing is written.
  wal->bound_backlog(std::chrono::seconds(60));  // young enough: nothing to do
  EXPECT_TRUE(read_all(path).empty());
  // After 3 ms, the frame is older than the 1 ms bound, so bound_backlog writes it and syncs once.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  wal->bound_backlog(std::chrono::milliseconds(1));
  EXPECT_EQ(logged_stamps(path), std::vector<std::uint64_t>{1});
  EXPECT_EQ(faults.syncs, 1);
  EXPECT_FALSE(wal->backlog_age().has_value());

  // While a flush holds the queue, the writer waits for the release.
  auto held = wal->hold_pending();
  wal->enqueue(encode_record_frame(make_write("b", 2, "v")).value());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // A zero bound makes any backlog due, so this thread must wait until the held queue is
    // released.
    wal->bound_backlog(std::chrono::microseconds(0));
    done = true;
  });
  // 30 ms gives the writer time to run. done still being false shows it waited rather than
  // returning.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done);
  wal->release_pending(std::move(held), true);
  writer.join();
  // After the release, both frames are in the log in enqueue order and the queue is empty.
  EXPECT_EQ(logged_stamps(path), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(wal->backlog_age().has_value());
}

TEST(Wal, ConcurrentAppendersNeverInterleaveFrames) {
  TestDir dir;
  const std::string path = dir.path("log");
  // A sync every 16 records puts syncs in the middle of both threads' work.
  auto wal = Wal::open(path, 16).value();
  constexpr int kPerThread = 300;
  // This thread writes 300 single records under the 5-byte key "shard", with ts running from 0 to
  // 299.
  std::thread shard([&] {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(wal->append(make_write("shard", i, std::string(i % 50, 's'))).has_value());
    }
  });
  // This thread writes 100 groups of three whole frames under the 2-byte key "gc", each group in
  // one append_frames call.
  std::thread group([&] {
    for (int i = 0; i < kPerThread; i += 3) {
      Bytes frames;
      for (int j = i; j < i + 3; ++j) {
        const Bytes f = encode_record_frame(make_write("gc", j, std::string(j % 70, 'g'))).value();
        frames.insert(frames.end(), f.begin(), f.end());
      }
      ASSERT_TRUE(wal->append_frames(frames, 3, Wal::SyncPolicy::Counted).has_value());
    }
  });
  shard.join();
  group.join();
  const WalReplay replayed = Wal::replay(path).value();
  EXPECT_EQ(replayed.writes.size(), 2u * kPerThread);
  // No torn or interleaved bytes: every byte of the file belongs to a whole frame.
  EXPECT_EQ(replayed.valid_bytes, replayed.file_bytes);
  std::uint64_t next_shard = 0, next_group = 0;  // each writer's frames stay in its order
  for (const FactWrite& w : replayed.writes) {
    const auto key = ledger::decode_internal_key(w.internal_key).value();
    // The key length tells the threads apart: 5 bytes for "shard", 2 for "gc". Each thread's
    // timestamps must appear in ascending order with none missing.
    auto& next = key.user_key.size() == 5 ? next_shard : next_group;
    EXPECT_EQ(key.commit_ts, next++);
  }
}

}  // namespace
}  // namespace nimbrook::storage
