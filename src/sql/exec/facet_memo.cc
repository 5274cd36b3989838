#include "sql/exec/facet_memo.h"

#include <array>

#include "sql/exec/session.h"

namespace nimbrook::sql {

FacetMemo::Entry* FacetMemo::find(std::string_view key, std::string_view current) {
  auto it = by_key_.find(key);
  if (it == by_key_.end() || it->second->entry.bytes != current) return nullptr;
  slots_.splice(slots_.begin(), slots_, it->second);
  return &it->second->entry;
}

void FacetMemo::make_room(std::size_t bytes) {
  while (!slots_.empty() && bytes_ + bytes > kMaxBytes) {
    Slot& last = slots_.back();
    bytes_ -= last.entry.bytes.size();
    by_key_.erase(last.key);
    slots_.pop_back();
  }
}

FacetMemo::Entry* FacetMemo::remember(std::string_view key, std::string bytes) {
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    bytes_ -= it->second->entry.bytes.size();
    slots_.erase(it->second);
    by_key_.erase(it);
  }
  if (bytes.size() > kMaxBytes) return nullptr;
  make_room(bytes.size());
  bytes_ += bytes.size();
  slots_.push_front(Slot{std::string(key), Entry{std::move(bytes), {}}});
  by_key_.emplace(slots_.front().key, slots_.begin());
  return &slots_.front().entry;
}

void FacetMemo::update(Entry& entry, std::string bytes) {
  bytes_ -= entry.bytes.size();
  bytes_ += bytes.size();
  entry.bytes = std::move(bytes);
  // The updated entry is the most recent (find put it first); only older
  // ones make room for its growth.
  while (bytes_ > kMaxBytes && slots_.size() > 1) {
    Slot& last = slots_.back();
    bytes_ -= last.entry.bytes.size();
    by_key_.erase(last.key);
    slots_.pop_back();
  }
}

FacetMemo& facet_memo(const engine::Database& db) {
  static std::array<FacetMemo, kFacetUpkeepStripes> memos;
  return memos[facet_upkeep_stripe(db)];
}

}  // namespace nimbrook::sql
