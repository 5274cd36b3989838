// Time-series upkeep: after an INSERT into a time-series table, every
// numeric value column of the row appends one point to its bucket. Buckets
// only grow. Each read-modify-write of a bucket runs under
// facet_upkeep_mutex; inside a transaction the bucket is staged and the
// point appended again to the stored bucket at COMMIT.
#pragma once

#include <string_view>

#include "engine/database.h"
#include "error.h"
#include "sql/exec/session.h"

namespace nimbrook::sql {

// Does nothing for a table without a live "__meta/ts_table/" record (the
// document is then not parsed), or whose record has bucket_seconds 0 (such
// a record can only come from outside SQL; CREATE refuses it). A row
// without a numeric time, and value columns that are missing or not numbers,
// are skipped. Fails with "invalid timeseries metadata: ...", "invalid JSON
// for timeseries row: ..." or a bucket's decoding error; buckets written
// before a failure stay.
[[nodiscard]] Status update_ts_buckets(engine::Database& db, SqlSession& session,
                                       std::string_view table, std::string_view document);

}  // namespace nimbrook::sql
