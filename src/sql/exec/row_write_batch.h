// The write-out of UPDATE and DELETE: the rows of one table written the way
// write_put writes each of them, in the order they are added. Outside a
// transaction the writes are queued and handed to storage in batches
// (`Database::put_many`), which writes each exactly as a call of its own
// would, with the same commit timestamp, but without a call, a key and a
// copy of the value per row. Inside one they are all staged at `flush`, so
// that the staged writes stay as they are while the statement reads its
// rows (which may be views into them).
//
// Queued writes are not stored yet: `flush` before the statement reports,
// and `flush_then` when it fails after rows were added, so that the rows
// before the failure stay written as one call each would have left them.
// Nothing between two adds may read storage (UPDATE computes documents from
// the rows it read before writing any).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "error.h"
#include "sql/exec/session.h"

namespace nimbrook::sql {

class RowWriteBatch {
 public:
  RowWriteBatch(engine::Database& db, SqlSession& session, std::string_view table);
  RowWriteBatch(const RowWriteBatch&) = delete;
  RowWriteBatch& operator=(const RowWriteBatch&) = delete;

  // Writes `value` (empty: a tombstone) under the row key of `pk`. An error
  // is that of the write, or of an earlier queued one, which stopped there.
  [[nodiscard]] Status add(std::string_view pk, std::string value);
  // Stores every queued write.
  [[nodiscard]] Status flush();
  // Stores every queued write and returns the error the statement ends
  // with: `failure`, or a storage error of those writes, which came first.
  [[nodiscard]] NimbrookError flush_then(NimbrookError failure);

  // The rows added so far.
  std::uint64_t count() const { return count_; }
  // The commit timestamp of the last stored write; absent when none was
  // stored (all staged, or no rows).
  std::optional<std::uint64_t> last_commit_ts() const { return last_ts_; }

 private:
  // The key of queued write `i`.
  std::string_view queued_key(std::size_t i) const;
  // Stages, or stores, the queued writes in order (flush clears them).
  [[nodiscard]] Status stage_queued();
  [[nodiscard]] Status store_queued();

  engine::Database& db_;
  SqlSession& session_;
  const std::string prefix_;  // every row key of the table begins with it
  // Queued writes: their keys back to back, where each key ends, the values.
  std::string keys_;
  std::vector<std::size_t> key_ends_;
  std::vector<std::string> values_;
  std::uint64_t count_ = 0;
  std::optional<std::uint64_t> last_ts_;
};

}  // namespace nimbrook::sql
