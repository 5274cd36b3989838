/*
 * Queues one table's row writes as prefix-plus-pk keys packed end to end in one string, with their
 * end offsets and values beside them; flush drains the queue through write_put per row inside a
 * transaction, or through one put_many call outside.
 */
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
  keys_.append(prefix_);
  keys_.append(pk);
  key_ends_.push_back(keys_.size());
  values_.push_back(std::move(value));
  // Inside a transaction nothing leaves before flush, so staged writes cannot change under rows
  // still being read.
  if (!session_.in_transaction && values_.size() >= kRowsPerBatch) return flush();
  return {};
}

Status RowWriteBatch::flush() {
  if (values_.empty()) return {};
  Status written = session_.in_transaction ? stage_queued() : store_queued();
  // The queue is emptied whether or not the write succeeded.
  keys_.clear();
  key_ends_.clear();
  values_.clear();
  return written;
}

std::string_view RowWriteBatch::queued_key(std::size_t i) const {
  // Key i runs from the previous end to its own: ends 3 and 7 give key 1 as bytes 3 to 7.
  const std::size_t begin = i == 0 ? 0 : key_ends_[i - 1];
  return std::string_view(keys_).substr(begin, key_ends_[i] - begin);
}

Status RowWriteBatch::stage_queued() {
  // Staged writes report no timestamp.
  for (std::size_t i = 0; i < values_.size(); ++i) {
    NB_TRY(write_put(db_, session_, queued_key(i), std::move(values_[i])));
  }
  return {};
}

Status RowWriteBatch::store_queued() {
  std::vector<engine::PutItem> items;
  items.reserve(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) {
    items.push_back({bytes_of(queued_key(i)), bytes_of(values_[i]), 0, kValidForever, 1});
  }
  const std::vector<std::uint64_t> stamps = NB_TRY(db_.put_many(items));
  if (!stamps.empty()) last_ts_ = stamps.back();
  return {};
}

NimbrookError RowWriteBatch::flush_then(NimbrookError failure) {
  Status stored = flush();
  // A storage error of earlier queued rows wins over failure.
  return stored ? std::move(failure) : std::move(stored.error());
}

}  // namespace nimbrook::sql
