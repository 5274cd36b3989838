// A log file for tests that fails or shortens writes, syncs and truncates
// on demand and counts its syncs; everything else goes to a real file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "storage/wal.h"

namespace nimbrook::storage {

struct Faults {
  std::optional<std::size_t> write_budget;  // bytes writable before writes fail
  std::size_t max_write = SIZE_MAX;         // bytes taken per write call
  bool fail_sync = false;
  bool fail_truncate = false;
  int syncs = 0;
  // Runs at the start of every write call, before the faults above are
  // looked at: a test can hold a write open there (blocked inside the file).
  std::function<void()> before_write;
};

class FaultyWalFile final : public WalFile {
 public:
  FaultyWalFile(std::unique_ptr<WalFile> inner, Faults& faults)
      : inner_(std::move(inner)), faults_(faults) {}

  Result<std::size_t> write_some(std::span<const std::uint8_t> data) override {
    if (faults_.before_write) faults_.before_write();
    std::size_t n = std::min(data.size(), faults_.max_write);
    if (faults_.write_budget) {
      if (*faults_.write_budget == 0) return fail(NimbrookError::io("injected write failure"));
      n = std::min(n, *faults_.write_budget);
      *faults_.write_budget -= n;
    }
    return inner_->write_some(data.first(n));
  }
  Status sync_data() override {
    if (faults_.fail_sync) return fail(NimbrookError::io("injected sync failure"));
    ++faults_.syncs;
    return inner_->sync_data();
  }
  Status truncate(std::uint64_t length) override {
    if (faults_.fail_truncate) return fail(NimbrookError::io("injected truncate failure"));
    return inner_->truncate(length);
  }
  Result<std::uint64_t> size() override { return inner_->size(); }

 private:
  std::unique_ptr<WalFile> inner_;
  Faults& faults_;
};

}  // namespace nimbrook::storage
