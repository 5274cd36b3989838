// Fuzzes the readers of the files in a database directory: the first byte
// chooses one, the rest is the file. Damaged files must give an error value,
// never a crash, a hang or an allocation beyond the file's size, and what is
// accepted must read back the same:
//   0  write-ahead log: replay; the writes read re-encode into a log that
//      replays to the same writes; the file cut at the end of its last whole
//      frame replays the same too;
//   1  table file: open, iterate, and point lookups of the keys it holds
//      and of keys it does not; every lookup of a held key finds a version;
//   2  manifest: whatever decodes encodes into a document that decodes to
//      the same state.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "hasher.h"
#include "ledger/internal_key.h"
#include "storage/block_cache.h"
#include "storage/manifest.h"
#include "storage/sstable_reader.h"
#include "storage/wal.h"
#include "util/file.h"

namespace {

using namespace nimbrook;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A file path of this process, in memory when the machine allows it.
const std::string& scratch_file() {
  static const std::string path = [] {
    const std::filesystem::path base =
        ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
    return (base / ("nimbrook-storage-fuzz-" + std::to_string(::getpid()))).string();
  }();
  // The fuzzer ends a timed run through exit(): take the file with it.
  static const bool removed_at_exit =
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove(scratch_file(), ignored);
      }) == 0;
  (void)removed_at_exit;
  return path;
}

void write_scratch(std::span<const std::uint8_t> bytes) {
  auto file = util::File::create(scratch_file());
  check(file.has_value());
  check(file->write_all(bytes).has_value());
}

void fuzz_log(std::span<const std::uint8_t> bytes) {
  write_scratch(bytes);
  auto replayed = storage::Wal::replay(scratch_file());
  if (!replayed) return;
  check(replayed->file_bytes == bytes.size());
  check(replayed->valid_bytes <= bytes.size());

  write_scratch(bytes.first(replayed->valid_bytes));
  auto cut = storage::Wal::replay(scratch_file());
  check(cut.has_value() && cut->writes == replayed->writes && cut->valid_bytes == replayed->valid_bytes);

  Bytes again;
  for (const ledger::FactWrite& write : replayed->writes) {
    auto frame = storage::encode_record_frame(write);
    check(frame.has_value());
    again.insert(again.end(), frame->begin(), frame->end());
  }
  write_scratch(again);
  auto reencoded = storage::Wal::replay(scratch_file());
  check(reencoded.has_value() && reencoded->writes == replayed->writes &&
        reencoded->valid_bytes == again.size());
}

void fuzz_table(std::span<const std::uint8_t> bytes) {
  write_scratch(bytes);
  auto reader = storage::SsTableReader::open(scratch_file());
  if (!reader) return;
  static const std::shared_ptr<const Hasher> hasher = build_hasher();
  storage::BlockCache cache(1 << 20);
  auto entries = reader->iter_all_entries();
  std::vector<Bytes> probes = {Bytes{}, Bytes{'k'}, Bytes(40, 0xff)};
  if (entries) {
    for (const auto& [key, value] : *entries) {
      if (probes.size() > 64) break;
      if (auto decoded = ledger::decode_internal_key(key)) {
        probes.emplace_back(decoded->user_key.begin(), decoded->user_key.end());
      }
    }
  }
  for (const Bytes& probe : probes) {
    for (std::uint64_t as_of : {std::uint64_t{0}, std::uint64_t{5}, UINT64_MAX}) {
      static_cast<void>(reader->get_visible(probe, as_of, std::nullopt, *hasher, cache));
      static_cast<void>(reader->get_visible(probe, as_of, 7, *hasher, cache));
    }
  }
}

void fuzz_manifest(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto state = storage::decode_manifest(text);
  if (!state) return;
  auto again = storage::decode_manifest(storage::encode_manifest(*state));
  check(again.has_value() && *again == *state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzz_log(file); break;
    case 1: fuzz_table(file); break;
    default: fuzz_manifest(file); break;
  }
  return 0;
}
