/*
 * Keeps full-text posting lists in step with row writes and answers MATCH from them.
 * index_row_for_fts tokenizes a row's index text and, under the database's facet upkeep mutex,
 * merges the row's pk into each stem's posting list through the facet memo, handing
 * write_facet_put a remerge callback for the list stored later. update_fts_indexes drives it once
 * per full-text index found in the table's metadata. match_query_pks reads committed lists
 * straight from the database and intersects them.
 */
#include "sql/exec/fts_upkeep.h"

#include <algorithm>
#include <mutex>

#include "facet/fts.h"
#include "facet/text_tokenizer.h"
#include "sql/exec/catalog.h"
#include "sql/exec/facet_memo.h"
#include "sql/exec/keyspace.h"

namespace nimbrook::sql {

namespace fts = facet::fts;

Status index_row_for_fts(engine::Database& db, SqlSession& session, std::string_view table,
                         std::string_view pk, std::string_view document,
                         const std::vector<std::string>& columns) {
  const std::vector<std::string> tokens = fts::tokenize_text(fts::fts_index_text(document, columns));
  // No tokens: nothing is written and the mutex is never taken.
  if (tokens.empty()) return {};
  // Held across every token, so each read-modify-write of a list sees the write before it.
  std::lock_guard lock(facet_upkeep_mutex(db));
  FacetMemo& memo = facet_memo(db);
  const std::string row_pk(pk);
  for (const std::string& token : tokens) {
    const std::string key = fts::posting_key(table, fts::stem(token));
    const std::optional<std::string> current = NB_TRY(read_live_key(db, session, key));
    // An absent list merges from empty text.
    std::string merged = merge_posting_remembered(memo, key, current.value_or(std::string()), row_pk);
    // COMMIT runs this under the same mutex.
    Remerge remerge = [&memo, key, row_pk](std::optional<std::string_view> stored) -> Result<std::string> {
      // key and row_pk are copied into the closure because it runs later; memo is captured by
      // reference, so it must outlive the staged write.
      return merge_posting_remembered(memo, key, stored.value_or(std::string_view()), row_pk);
    };
    NB_TRY(write_facet_put(db, session, key, std::move(merged), std::move(remerge)));
  }
  return {};
}

Status update_fts_indexes(engine::Database& db, SqlSession& session, std::string_view table,
                          std::string_view pk, std::string_view document) {
  const auto records =
      NB_TRY(collect_visible_by_prefix(db, session, fts_index_meta_prefix(table)));
  for (const auto& [key, value] : records) {
    auto index = parse_fts_index_metadata(value);
    if (!index || index->table != table || index->columns.empty()) continue;
    // A row is indexed once for each qualifying index record.
    NB_TRY(index_row_for_fts(db, session, table, pk, document, index->columns));
  }
  return {};
}

Result<std::vector<std::string>> match_query_pks(std::string_view query, std::string_view table,
                                                 engine::Database& db) {
  const std::vector<std::string> tokens = fts::tokenize_text(query);
  std::vector<std::string> result;
  bool first = true;
  for (const std::string& token : tokens) {
    const std::string key = fts::posting_key(table, fts::stem(token));
    const engine::ByteView key_view(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    const std::optional<engine::Bytes> stored = NB_TRY(db.get(key_view));
    std::vector<std::string> list;
    if (stored && !stored->empty()) {  // an empty value is a tombstone: no list
      list = NB_TRY(fts::decode_posting_list(std::string_view(
          reinterpret_cast<const char*>(stored->data()), stored->size())));
    }
    // The first token's list seeds the result; each later one keeps only pks it also holds, so one
    // missing or empty list empties the result.
    if (first) {
      result = std::move(list);
      first = false;
      continue;
    }
    // A linear search for each pk, so the cost grows with the product of the two list sizes.
    std::erase_if(result, [&list](const std::string& pk) {
      return std::find(list.begin(), list.end(), pk) == list.end();
    });
  }
  return result;
}

}  // namespace nimbrook::sql
