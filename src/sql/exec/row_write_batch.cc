#include "sql/exec/row_write_batch.h"

#include "sql/exec/keyspace.h"

namespace nimbrook::sql {

namespace {

// Rows queued before they go to storage: large enough that the per-batch
// cost vanishes, small enough that a statement over a big table holds
// little more than its rows.
constexpr std::size_t kRowsPerBatch = 512;

engine::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

RowWriteBatch::RowWriteBatch(engine::Database& db, SqlSession& session, std::string_view table)
    : db_(db), session_(session), prefix_(row_prefix(table)) {}

Status RowWriteBatch::add(std::string_view pk, std::string value) {
  ++count_;
  if (session_.in_transaction) {
    // Staged writes report no timestamp.
    std::string key = prefix_;
    key += pk;
    NB_TRY(write_put(db_, session_, key, std::move(value)));
    return {};
  }
  keys_.append(prefix_);
  keys_.append(pk);
  key_ends_.push_back(keys_.size());
  values_.push_back(std::move(value));
  if (values_.size() >= kRowsPerBatch) return flush();
  return {};
}

Status RowWriteBatch::flush() {
  if (values_.empty()) return {};
  std::vector<engine::PutItem> items;
  items.reserve(values_.size());
  std::size_t key_begin = 0;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const std::string_view key = std::string_view(keys_).substr(key_begin, key_ends_[i] - key_begin);
    items.push_back({bytes_of(key), bytes_of(values_[i]), 0, kValidForever, 1});
    key_begin = key_ends_[i];
  }
  auto stamps = db_.put_many(items);
  keys_.clear();
  key_ends_.clear();
  values_.clear();
  if (!stamps) return fail(std::move(stamps.error()));
  if (!stamps->empty()) last_ts_ = stamps->back();
  return {};
}

NimbrookError RowWriteBatch::flush_then(NimbrookError failure) {
  Status stored = flush();
  return stored ? std::move(failure) : std::move(stored.error());
}

}  // namespace nimbrook::sql
