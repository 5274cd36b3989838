/*
 * After an insert into a time-series table, reads the table's metadata record, parses the row's
 * JSON and derives a bucket number from its timestamp. It then appends one point per numeric value
 * column to that column's bucket. Each bucket is read, extended through the facet memo and staged
 * with a remerge callback while the database's facet upkeep mutex is held.
 */
#include "sql/exec/ts_upkeep.h"

#include <mutex>

#include "facet/timeseries.h"
#include "sql/exec/catalog.h"
#include "sql/exec/facet_memo.h"
#include "sql/exec/keyspace.h"

namespace nimbrook::sql {

namespace ts = facet::timeseries;

Status update_ts_buckets(engine::Database& db, SqlSession& session, std::string_view table,
                         std::string_view document) {
  const std::optional<std::string> record =
      NB_TRY(read_live_key(db, session, ts_table_meta_key(table)));
  if (!record) return {};
  auto meta = parse_timeseries_metadata(*record);
  if (!meta) {
    return fail(NimbrookError::sql_execution("invalid timeseries metadata: " + meta.error().detail()));
  }
  // A zero-width bucket has no bucket number.
  if (meta->bucket_seconds == 0) return {};
  auto row = util::parse_json(document, util::DuplicateKeys::KeepLast);
  if (!row) {
    return fail(NimbrookError::sql_execution("invalid JSON for timeseries row: " + row.error().detail()));
  }
  if (!row->is_object()) return {};
  auto time = row->find(meta->ts_column);
  if (time == row->end() || !time->is_number()) return {};
  const std::uint64_t timestamp = ts::sample_timestamp(*time);
  // Integer division floors the timestamp, so a timestamp of 125 with bucket_seconds 60 gives
  // bucket 2, which covers 120 to 179.
  const std::uint64_t bucket_number = timestamp / meta->bucket_seconds;

  std::lock_guard lock(facet_upkeep_mutex(db));
  FacetMemo& memo = facet_memo(db);
  for (const std::string& column : meta->value_columns) {
    auto field = row->find(column);
    // A missing or non-numeric value column is skipped; the other columns still get their points.
    if (field == row->end() || !field->is_number()) continue;
    const ts::DataPoint point{timestamp, ts::sample_value(*field)};
    const std::string key = ts::bucket_key(table, column, bucket_number);
    const std::optional<std::string> current = NB_TRY(read_live_key(db, session, key));
    std::string bucket = NB_TRY(append_point_remembered(memo, key, current, point));
    // COMMIT runs this under the same mutex.
    Remerge remerge = [&memo, key, point](std::optional<std::string_view> stored) {
      // Key and point are captured by copy, so the lambda holds no reference into this iteration's
      // locals.
      return append_point_remembered(memo, key, stored, point);
    };
    NB_TRY(write_facet_put(db, session, key, std::move(bucket), std::move(remerge)));
  }
  return {};
}

}  // namespace nimbrook::sql
