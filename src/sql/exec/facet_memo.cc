#include "sql/exec/facet_memo.h"

#include <array>
#include <utility>

#include "facet/fts.h"
#include "sql/exec/session.h"

namespace nimbrook::sql {

namespace {

// A rough cost of one element in its set beyond its text: node, hash slot
// and string header.
constexpr std::size_t kElementOverhead = 64;

}  // namespace

std::size_t FacetMemo::charge_of(const Entry& entry) {
  // Every element text is a part of the bytes, so the bytes bound their sum.
  return 2 * entry.bytes.size() + entry.elements.size() * kElementOverhead;
}

FacetMemo::Entry* FacetMemo::find(std::string_view key, std::string_view current) {
  auto it = by_key_.find(key);
  if (it == by_key_.end() || it->second->entry.bytes != current) return nullptr;
  slots_.splice(slots_.begin(), slots_, it->second);
  return &it->second->entry;
}

// Drops the least recently written entries, except the `keep` most recent
// ones, until the memo holds at most `bytes`.
void FacetMemo::drop_oldest_until_within(std::size_t bytes, std::size_t keep) {
  while (slots_.size() > keep && bytes_ > bytes) {
    Slot& last = slots_.back();
    bytes_ -= last.entry.charge;
    by_key_.erase(last.key);
    slots_.pop_back();
  }
}

void FacetMemo::forget(std::string_view key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  bytes_ -= it->second->entry.charge;
  slots_.erase(it->second);
  by_key_.erase(it);
}

void FacetMemo::remember(std::string_view key, std::string bytes,
                         const std::vector<std::string_view>& elements) {
  forget(key);
  Entry entry{std::move(bytes), {}, 0};
  for (std::string_view e : elements) entry.elements.emplace(e);
  entry.charge = charge_of(entry);
  if (entry.charge > kMaxBytes) return;
  drop_oldest_until_within(kMaxBytes - entry.charge, 0);
  bytes_ += entry.charge;
  slots_.push_front(Slot{std::string(key), std::move(entry)});
  by_key_.emplace(slots_.front().key, slots_.begin());
}

void FacetMemo::update(Entry& entry, std::string bytes, std::optional<std::string> element) {
  bytes_ -= entry.charge;
  entry.bytes = std::move(bytes);
  if (element) entry.elements.insert(std::move(*element));
  entry.charge = charge_of(entry);
  bytes_ += entry.charge;
  // The updated entry is the most recent (find put it first); only older
  // ones make room for its growth, and it goes itself when alone too large.
  drop_oldest_until_within(kMaxBytes, 1);
  if (entry.charge > kMaxBytes) drop_oldest_until_within(kMaxBytes, 0);
}

FacetMemo& facet_memo(const engine::Database& db) {
  static std::array<FacetMemo, kFacetUpkeepStripes> memos;
  return memos[facet_upkeep_stripe(db)];
}

namespace fts = facet::fts;
namespace ts = facet::timeseries;

std::string merge_posting_remembered(FacetMemo& memo, std::string_view key,
                                     std::string_view current, std::string_view pk) {
  std::string element = fts::posting_element(pk);
  if (FacetMemo::Entry* known = memo.find(key, current)) {
    if (known->elements.contains(element)) return std::string(current);
    std::string merged = fts::append_posting_element(current, element);
    if (fts::is_canonical_posting_element(element)) {
      memo.update(*known, merged, std::move(element));
    } else {
      memo.forget(key);
    }
    return merged;
  }
  std::string merged = fts::merge_posting(current, pk);
  if (const auto elements = fts::canonical_posting_elements(merged)) {
    memo.remember(key, merged, *elements);
  } else {
    memo.forget(key);
  }
  return merged;
}

Result<std::string> append_point_remembered(FacetMemo& memo, std::string_view key,
                                            std::optional<std::string_view> stored,
                                            ts::DataPoint point) {
  if (stored && !stored->empty()) {
    if (FacetMemo::Entry* known = memo.find(key, *stored)) {
      std::string merged = ts::append_to_canonical_bucket(*stored, point);
      if (ts::is_canonical_point(point)) {
        memo.update(*known, merged);
      } else {
        memo.forget(key);
      }
      return merged;
    }
  }
  std::string merged = NB_TRY(ts::append_point(stored, point));
  if (ts::is_canonical_bucket(merged)) {
    memo.remember(key, merged);
  } else {
    memo.forget(key);
  }
  return merged;
}

}  // namespace nimbrook::sql
