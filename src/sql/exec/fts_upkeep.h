// Full-text upkeep and lookup over storage: indexing a row into its table's
// posting lists (CREATE FULLTEXT INDEX and every INSERT) and answering
// MATCH with the pks that hold every query stem. Posting lists only grow.
//
// Every read-modify-write of a posting list runs under facet_upkeep_mutex, so
// concurrent SQL calls on one database never lose entries; inside a
// transaction the list is staged and merged again with the stored list at
// COMMIT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "error.h"
#include "sql/exec/session.h"

namespace nimbrook::sql {

// Adds `pk` to the posting list of every token of the row's index text over
// `columns` (see facet::fts::fts_index_text). Reads see the session's staged
// lists; writes go through write_put. The first failure ends the call;
// lists written before it stay.
[[nodiscard]] Status index_row_for_fts(engine::Database& db, SqlSession& session,
                                       std::string_view table, std::string_view pk,
                                       std::string_view document,
                                       const std::vector<std::string>& columns);

// Runs index_row_for_fts for every live full-text index of `table` (as the
// session sees them, staged ones included). Records that do not read, name
// another table or list no column are skipped.
[[nodiscard]] Status update_fts_indexes(engine::Database& db, SqlSession& session,
                                        std::string_view table, std::string_view pk,
                                        std::string_view document);

// The pks whose posting lists hold every stem of `query`, in the order of
// the first token's list (order of first indexing). Reads the latest
// committed lists only. No tokens: no pks. A stored list that does not
// decode fails with SqlExecution.
[[nodiscard]] Result<std::vector<std::string>> match_query_pks(std::string_view query,
                                                               std::string_view table,
                                                               engine::Database& db);

}  // namespace nimbrook::sql
