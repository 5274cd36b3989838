/*
 * Builds every SQL key string from the prefix constants declared in keyspace.h. concat_key joins a
 * prefix with one name, and join3 joins a prefix, a table name, a "/" and a last part. Each
 * *_prefix function passes an empty last part, so its result ends in "/" and is a byte prefix of
 * every key built with the same table.
 */
#include "sql/exec/keyspace.h"

namespace nimbrook::sql {

namespace {

std::string concat_key(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

// join3("table/", "t", "7") gives "table/t/7", and join3("table/", "t", "") gives "table/t/". The
// reserve counts the one separator byte so that the appends never reallocate.
std::string join3(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + 1 + c.size());
  out.append(a).append(b).push_back('/');
  out.append(c);
  return out;
}

}  // namespace

std::string row_key(std::string_view table, std::string_view pk) {
  return join3(kRowPrefix, table, pk);
}
std::string row_prefix(std::string_view table) { return join3(kRowPrefix, table, ""); }
std::string table_meta_key(std::string_view table) { return concat_key(kTableMetaPrefix, table); }
std::string view_meta_key(std::string_view view) { return concat_key(kViewMetaPrefix, view); }
std::string index_meta_key(std::string_view table, std::string_view index) {
  return join3(kIndexMetaPrefix, table, index);
}
std::string index_meta_prefix(std::string_view table) {
  return join3(kIndexMetaPrefix, table, "");
}
std::string fts_index_meta_key(std::string_view table, std::string_view index) {
  return join3(kFtsIndexMetaPrefix, table, index);
}
std::string fts_index_meta_prefix(std::string_view table) {
  return join3(kFtsIndexMetaPrefix, table, "");
}
std::string ts_table_meta_key(std::string_view table) { return concat_key(kTsTableMetaPrefix, table); }
std::string stats_meta_key(std::string_view table) { return concat_key(kStatsMetaPrefix, table); }
std::string posting_list_prefix(std::string_view table) {
  return join3(kPostingListPrefix, table, "");
}
std::string bucket_prefix(std::string_view table) { return join3(kBucketPrefix, table, ""); }

}  // namespace nimbrook::sql
