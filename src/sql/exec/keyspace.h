// The key space of SQL execution. Every key is a text; names of tables,
// views, indexes and columns are placed into keys exactly as written (the
// name rule keeps "/" out of them), while a pk may hold any character but
// the zero byte. An empty value is a tombstone: SQL deletes by writing one
// and every SQL read skips it.
//
//   "table/" + table + "/" + pk                 the row's document
//   "__meta/table/" + table                     TableSchemaMetadata
//   "__meta/view/" + view                       ViewMetadata
//   "__meta/index/" + table + "/" + index       IndexMetadata
//   "__meta/fts_index/" + table + "/" + index   FtsIndexMetadata
//   "__meta/ts_table/" + table                  TimeseriesMetadata
//   "__meta/stats/" + table                     table statistics
//   "__fts/" + table + "/" + stem               posting list
//   "__ts/" + table + "/" + column + "/" + n    time-series bucket (n: 16+ digits)
//   "__ai/..."                                  records of the AI runtime
#pragma once

#include <string>
#include <string_view>

namespace nimbrook::sql {

inline constexpr std::string_view kRowPrefix = "table/";
inline constexpr std::string_view kTableMetaPrefix = "__meta/table/";
inline constexpr std::string_view kViewMetaPrefix = "__meta/view/";
inline constexpr std::string_view kIndexMetaPrefix = "__meta/index/";
inline constexpr std::string_view kFtsIndexMetaPrefix = "__meta/fts_index/";
inline constexpr std::string_view kTsTableMetaPrefix = "__meta/ts_table/";
inline constexpr std::string_view kStatsMetaPrefix = "__meta/stats/";
inline constexpr std::string_view kPostingListPrefix = "__fts/";
inline constexpr std::string_view kBucketPrefix = "__ts/";

// "table/" + table + "/" + pk.
std::string row_key(std::string_view table, std::string_view pk);
// "table/" + table + "/": the prefix of every row of a table.
std::string row_prefix(std::string_view table);
std::string table_meta_key(std::string_view table);
std::string view_meta_key(std::string_view view);
std::string index_meta_key(std::string_view table, std::string_view index);
// "__meta/index/" + table + "/": the secondary indexes of a table.
std::string index_meta_prefix(std::string_view table);
std::string fts_index_meta_key(std::string_view table, std::string_view index);
// "__meta/fts_index/" + table + "/": the full-text indexes of a table.
std::string fts_index_meta_prefix(std::string_view table);
std::string ts_table_meta_key(std::string_view table);
std::string stats_meta_key(std::string_view table);
// "__fts/" + table + "/": the posting lists of a table.
std::string posting_list_prefix(std::string_view table);
// "__ts/" + table + "/": the time-series buckets of a table.
std::string bucket_prefix(std::string_view table);

}  // namespace nimbrook::sql
