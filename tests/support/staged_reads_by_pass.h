// The plain reads of a session's staged writes: passes over the whole staged
// queue and tree maps of stored rows, with no index. They are what the key
// index of `StagedWrites` and the merged prefix reads of sql/exec/session.h
// must answer, and exist only for tests to hold those against.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "error.h"
#include "sql/exec/session.h"
#include "sql/exec/staged_writes.h"

namespace nimbrook::test_support {

// StagedWrites::find_newest, by a pass over the queue, newest first.
const sql::PendingPut* find_newest_by_pass(const sql::StagedWrites& staged, std::string_view key,
                                           std::optional<std::uint64_t> valid_at);

// For every staged key starting with `prefix`, the value of its newest write
// that covers `valid_at` (tombstones included), by a pass over the queue
// oldest first, each write replacing the earlier one.
std::map<std::string, std::string> staged_overlay_by_pass(const sql::StagedWrites& staged,
                                                          std::string_view prefix,
                                                          std::optional<std::uint64_t> valid_at);

// sql::read_live_key through find_newest_by_pass.
[[nodiscard]] Result<std::optional<std::string>> read_live_key_by_pass(
    engine::Database& db, const sql::SqlSession& session, std::string_view key,
    std::optional<std::uint64_t> as_of, std::optional<std::uint64_t> valid_at);

// sql::collect_visible_by_prefix: every stored row put into a tree map (a
// later row of a key replacing an earlier one), then the staged overlay,
// then the tombstones removed.
[[nodiscard]] Result<std::map<std::string, std::string>> collect_visible_by_prefix_by_pass(
    engine::Database& db, const sql::SqlSession& session, std::string_view prefix,
    std::optional<std::uint64_t> as_of, std::optional<std::uint64_t> valid_at);

// sql::scan_visible_rows over collect_visible_by_prefix_by_pass.
[[nodiscard]] Result<std::vector<sql::VisibleRow>> scan_visible_rows_by_pass(
    engine::Database& db, const sql::SqlSession& session, std::string_view table,
    std::optional<std::uint64_t> as_of, std::optional<std::uint64_t> valid_at);

}  // namespace nimbrook::test_support
