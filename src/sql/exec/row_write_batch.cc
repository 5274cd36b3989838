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

Status RowWriteBatch::add(std::string_view pk, std::string_view value) {
  ++count_;
  keys_.append(prefix_);
  keys_.append(pk);
  key_ends_.push_back(keys_.size());
  values_.append(value);
  value_ends_.push_back(values_.size());
  if (!session_.in_transaction && value_ends_.size() >= kRowsPerBatch) return flush();
  return {};
}

Status RowWriteBatch::flush() {
  if (value_ends_.empty()) return {};
  Status written = session_.in_transaction ? stage_queued() : store_queued();
  keys_.clear();
  key_ends_.clear();
  values_.clear();
  value_ends_.clear();
  return written;
}

std::string_view RowWriteBatch::queued_key(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : key_ends_[i - 1];
  return std::string_view(keys_).substr(begin, key_ends_[i] - begin);
}

std::string_view RowWriteBatch::queued_value(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : value_ends_[i - 1];
  return std::string_view(values_).substr(begin, value_ends_[i] - begin);
}

Status RowWriteBatch::stage_queued() {
  // Staged writes report no timestamp.
  for (std::size_t i = 0; i < value_ends_.size(); ++i) {
    NB_TRY(write_put(db_, session_, queued_key(i), std::string(queued_value(i))));
  }
  return {};
}

Status RowWriteBatch::store_queued() {
  std::vector<engine::PutItem> items;
  items.reserve(value_ends_.size());
  for (std::size_t i = 0; i < value_ends_.size(); ++i) {
    items.push_back({bytes_of(queued_key(i)), bytes_of(queued_value(i)), 0, kValidForever, 1});
  }
  const std::vector<std::uint64_t> stamps = NB_TRY(db_.put_many(items));
  if (!stamps.empty()) last_ts_ = stamps.back();
  return {};
}

NimbrookError RowWriteBatch::flush_then(NimbrookError failure) {
  Status stored = flush();
  return stored ? std::move(failure) : std::move(stored.error());
}

}  // namespace nimbrook::sql
