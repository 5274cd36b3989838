// An SQL write whose row is stored although its statement failed (memory
// ran short in the flush the write set off) says so as data on the
// statement's error, as a put does: whichever allocation of the statement
// fails, an error marked stored has its row there after. (A statement that
// fails in its index upkeep, after its row is written, leaves the row too,
// unmarked: a statement is not undone.)
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/database.h"
#include "sql/exec/executor.h"
#include "test_dir.h"
#include "torture/alloc_fault.h"

namespace nimbrook::sql {
namespace {

using torture::AllocCounted;
using torture::AllocExempt;
using torture::AllocFaultPlan;

std::vector<std::uint8_t> stored_row_key(const std::string& pk) {
  const std::string key = "table/t/" + pk;
  return {key.begin(), key.end()};
}

TEST(SqlWriteStoredAllocFailure, AStatementWhoseFlushRanShortSaysItsRowIsStored) {
  AllocExempt exempt;
  Config c;
  c.shard_count = 1;
  c.memtable_max_bytes = 1024;     // the row below fills it: its put flushes
  c.group_commit_enabled = false;  // in the shard's thread, which is counted
  int stored_with_an_error = 0;
  bool every_allocation_failed_once = false;
  for (std::uint64_t n = 1; !every_allocation_failed_once; ++n) {
    TestDir dir;
    auto db = engine::Database::open(dir.path("db"), c);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE(execute_sql(**db, "CREATE TABLE t (pk TEXT PRIMARY KEY)").has_value());
    const std::string insert =
        "INSERT INTO t (pk, doc) VALUES ('r', '{\"pad\":\"" + std::string(2048, 'x') + "\"}')";
    torture::arm_alloc_faults(AllocFaultPlan{n, false});
    std::optional<Result<SqlResult>> ran;
    {
      AllocCounted counted;
      ran.emplace(execute_sql(**db, insert));
    }
    torture::disarm_alloc_faults();
    every_allocation_failed_once = torture::injected_alloc_failures() == 0;
    auto row = (*db)->get(stored_row_key("r"));
    ASSERT_TRUE(row.has_value()) << row.error().to_string();
    if (ran->has_value()) {
      EXPECT_TRUE(row->has_value()) << "allocation " << n;
      continue;
    }
    const NimbrookError& error = ran->error();
    EXPECT_EQ(error.kind(), ErrorKind::OutOfMemory) << error.to_string();
    if (!error.write_stored()) continue;
    EXPECT_TRUE(row->has_value()) << "allocation " << n << ": " << error.to_string();
    ++stored_with_an_error;
  }
  EXPECT_GT(stored_with_an_error, 0) << "no allocation of a flush failed";
}

}  // namespace
}  // namespace nimbrook::sql
