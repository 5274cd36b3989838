// A database with the default configuration in a fresh temporary directory,
// for benchmarks: opened at construction (abort on failure), closed and
// removed with its directory at destruction.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config.h"
#include "engine/database.h"

namespace nimbrook::bench {

class TempDatabase {
 public:
  TempDatabase() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "nimbrook-bench-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    auto db = engine::Database::open(root_ + "/db", Config{});
    if (!db) std::abort();
    db_ = std::move(*db);
  }
  ~TempDatabase() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  engine::Database& db() { return *db_; }

 private:
  std::string root_;
  std::unique_ptr<engine::Database> db_;
};

}  // namespace nimbrook::bench
