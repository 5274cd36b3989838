#include "storage/memtable.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "ledger/internal_key.h"
#include "ledger/record.h"
#include "storage/key_range.h"

namespace nimbrook::storage {

std::optional<std::vector<std::uint8_t>> prefix_upper_bound(std::span<const std::uint8_t> prefix) {
  std::vector<std::uint8_t> upper(prefix.begin(), prefix.end());
  while (!upper.empty() && upper.back() == 0xff) upper.pop_back();
  if (upper.empty()) return std::nullopt;
  ++upper.back();
  return upper;
}

namespace {

// How many inserts go by descent alone after a walk from the last placed
// entry failed to reach the key.
constexpr std::uint32_t kWalkPauseInserts = 16;

}  // namespace

static_assert(std::is_trivially_destructible_v<Memtable::Entries::value_type>);

namespace {

// What the map takes from the arena for one entry's node, alignment padding
// included: measured once, on a resource that counts what it is asked for.
std::size_t node_room() {
  static const std::size_t bytes = [] {
    class Counting final : public std::pmr::memory_resource {
     public:
      std::size_t most = 0;

     private:
      void* do_allocate(std::size_t n, std::size_t alignment) override {
        most = std::max(most, n + alignment - 1);
        return std::pmr::new_delete_resource()->allocate(n, alignment);
      }
      void do_deallocate(void* p, std::size_t n, std::size_t alignment) override {
        std::pmr::new_delete_resource()->deallocate(p, n, alignment);
      }
      bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
      }
    };
    Counting counting;
    {
      Memtable::Entries probe(&counting);
      probe.emplace(Memtable::Bytes{}, Memtable::Bytes{});
    }
    return counting.most;
  }();
  return bytes;
}

}  // namespace

void Memtable::reserve_inserts(std::size_t count, std::size_t bytes) {
  arena_->reserve(bytes + count * node_room());
}

Memtable::Memtable(std::shared_ptr<ArenaBlockPool> pool)
    : arena_(std::make_unique<Arena>(std::move(pool))) {
  void* slot = arena_->allocate(sizeof(Entries), alignof(Entries));
  entries_ = new (slot) Entries(arena_.get());
}

std::uint8_t* Memtable::allocate(std::size_t bytes) {
  return static_cast<std::uint8_t*>(arena_->allocate(bytes, 1));
}

std::span<const std::uint8_t> Memtable::copy_in(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::uint8_t* p = allocate(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

void Memtable::insert(std::span<const std::uint8_t> internal_key,
                      std::span<const std::uint8_t> stored_value) {
  place(copy_in(internal_key), copy_in(stored_value));
}

std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> Memtable::insert_fact(
    std::span<const std::uint8_t> user_key, std::uint64_t commit_ts, std::uint64_t valid_from,
    std::uint64_t valid_to, std::span<const std::uint8_t> value) {
  const std::size_t key_size = user_key.size() + ledger::kInternalKeySuffixBytes;
  const std::size_t value_size = ledger::FactValue::encoded_size(value.size());
  std::uint8_t* key = allocate(key_size);
  ledger::write_internal_key(key, user_key, commit_ts);
  std::uint8_t* stored = allocate(value_size);
  ledger::FactValue::write(stored, valid_from, valid_to, value);
  const std::span<const std::uint8_t> key_span(key, key_size);
  const std::span<const std::uint8_t> value_span(stored, value_size);
  place(key_span, value_span);
  return {key_span, value_span};
}

std::optional<Memtable::Entries::iterator> Memtable::position_after_last_placed(
    std::span<const std::uint8_t> internal_key) const {
  // Enough for the older versions of the key between the last placed
  // entry and the place of the new one.
  constexpr int kMaxSteps = 8;
  if (!last_placed_ || !BytesLess::less((*last_placed_)->first, internal_key)) return std::nullopt;
  auto it = std::next(*last_placed_);
  for (int step = 0; step < kMaxSteps; ++step, ++it) {
    if (it == entries_->end() || !BytesLess::less(it->first, internal_key)) return it;
  }
  return std::nullopt;
}

void Memtable::place(std::span<const std::uint8_t> internal_key,
                     std::span<const std::uint8_t> stored_value) {
  const std::uint64_t added = internal_key.size() + stored_value.size();
  Entries::iterator it;
  // Keys written in ascending order (timestamps grow; many workloads also
  // write ascending user keys) go at the end without a descent, and so do
  // keys a little after the last one placed.
  if (entries_->empty() || BytesLess::less(entries_->rbegin()->first, internal_key)) {
    it = entries_->emplace_hint(entries_->end(), internal_key, stored_value);
  } else {
    // The first entry not below the key: from a short walk, or from one
    // descent, which finds both an existing entry and the insertion hint.
    std::optional<Entries::iterator> near;
    if (walk_pause_ > 0) {
      --walk_pause_;
    } else {
      near = position_after_last_placed(internal_key);
      if (!near) walk_pause_ = kWalkPauseInserts;
    }
    it = near ? *near : entries_->lower_bound(internal_key);
    if (it != entries_->end() && !BytesLess::less(internal_key, it->first)) {
      const std::uint64_t removed = it->first.size() + it->second.size();
      approx_bytes_ = approx_bytes_ > removed ? approx_bytes_ - removed : 0;
      it->second = stored_value;
      approx_bytes_ += added;
      last_placed_ = it;
      return;  // the same entry: the index already knows it
    }
    it = entries_->emplace_hint(it, internal_key, stored_value);
  }
  last_placed_ = it;
  approx_bytes_ += added;
  if (irregular_) return;
  const std::size_t n = internal_key.size();
  if (n < ledger::kInternalKeySuffixBytes || internal_key[n - ledger::kInternalKeySuffixBytes] != 0) {
    irregular_ = true;  // reads walk the map from now on; the index is left as it is
    return;
  }
  // Inserts hold the write lock: no reader is building or reading the index.
  if (index_->ready.load(std::memory_order_relaxed)) {
    try {
      index_->newest.note(it);
    } catch (const std::bad_alloc&) {
      // The index no longer knows every key's newest entry: reads walk the
      // map from now on, and the insert stands.
      irregular_ = true;
    }
  }
}

Result<std::optional<VisibleVersion>> Memtable::visible_get(
    std::span<const std::uint8_t> user_key, std::uint64_t as_of,
    std::optional<std::uint64_t> valid_at) const {
  const UserKeyRange range(user_key);
  // Newest version first: walk the key's range backwards from its newest
  // entry, or from its upper bound when there is no index (what lies between
  // the two belongs to longer keys, which the walk passes over).
  Entries::const_iterator it;
  if (irregular_) {
    it = entries_->lower_bound(range.upper());
    if (it == entries_->begin()) return std::nullopt;
    --it;
  } else {
    std::call_once(index_->build, [&] {
      for (auto e = entries_->begin(); e != entries_->end(); ++e) index_->newest.note(e);
      index_->ready.store(true, std::memory_order_relaxed);
    });
    const std::optional<Entries::iterator> newest = index_->newest.find(user_key);
    if (!newest) return std::nullopt;
    it = *newest;
  }
  for (;; --it) {
    if (BytesLess::less(it->first, range.lower())) break;
    const auto key = NB_TRY(ledger::decode_internal_key(it->first));
    // Keys that contain 0x00 can put other keys' versions inside this range.
    if (key.commit_ts <= as_of && bytes_equal(key.user_key, user_key)) {
      const auto fact = NB_TRY(ledger::FactValue::decode_view(it->second));
      if (!valid_at || fact.valid_at(*valid_at)) {
        return VisibleVersion{key.commit_ts, {fact.value.begin(), fact.value.end()}};
      }
    }
    if (it == entries_->begin()) break;
  }
  return std::nullopt;
}

template <class Visit>
Status Memtable::for_each_visible(std::span<const std::uint8_t> prefix, std::uint64_t as_of,
                                  std::optional<std::uint64_t> valid_at, Visit&& visit) const {
  const auto upper = prefix_upper_bound(prefix);
  const auto end = upper ? entries_->lower_bound(*upper) : entries_->end();
  for (auto it = entries_->lower_bound(prefix); it != end; ++it) {
    const auto key = NB_TRY(ledger::decode_internal_key(it->first));
    if (key.commit_ts > as_of) continue;
    if (key.user_key.size() < prefix.size() ||
        !bytes_equal(key.user_key.first(prefix.size()), prefix)) {
      continue;
    }
    const auto fact = NB_TRY(ledger::FactValue::decode_view(it->second));
    if (valid_at && !fact.valid_at(*valid_at)) continue;
    visit(key.user_key, key.commit_ts, fact.value);
  }
  return {};
}

Result<VisibleMap> Memtable::scan_prefix_visible(std::span<const std::uint8_t> prefix,
                                                 std::uint64_t as_of,
                                                 std::optional<std::uint64_t> valid_at) const {
  VisibleMap result;
  NB_TRY(for_each_visible(prefix, as_of, valid_at,
                          [&](Bytes user_key, std::uint64_t commit_ts, Bytes value) {
                            // Versions of one user key arrive oldest first, so the last one
                            // kept wins; the comparison keeps the rule explicit for keys
                            // interleaved by 0x00 bytes.
                            auto [slot, inserted] = result.try_emplace(
                                std::vector<std::uint8_t>(user_key.begin(), user_key.end()));
                            if (inserted || slot->second.commit_ts < commit_ts) {
                              slot->second = VisibleVersion{commit_ts, {value.begin(), value.end()}};
                            }
                          }));
  return result;
}

std::uint64_t Memtable::bytes_between(Bytes from,
                                      const std::optional<std::vector<std::uint8_t>>& upper,
                                      std::uint64_t cap) const {
  std::uint64_t bytes = 0;
  for (auto it = entries_->lower_bound(from);
       it != entries_->end() && bytes < cap && (!upper || BytesLess::less(it->first, *upper));
       ++it) {
    bytes += it->first.size() + it->second.size();
  }
  return std::min(bytes, cap);
}

Result<ScanRowList> Memtable::visible_rows(std::span<const std::uint8_t> prefix,
                                          std::uint64_t as_of,
                                          std::optional<std::uint64_t> valid_at,
                                          Arena& arena) const {
  ScanRowList rows(&arena);
  // The newest visible version of the user key being walked, not yet copied.
  std::optional<ScanRow> pending;
  auto emit = [&] {
    rows.push_back(ScanRow{arena.copy(pending->key), arena.copy(pending->value), pending->commit_ts});
  };
  bool interleaved = false;
  // The walk of scan_prefix_visible, so that the same entry fails first.
  NB_TRY(for_each_visible(prefix, as_of, valid_at,
                          [&](Bytes user_key, std::uint64_t commit_ts, Bytes value) {
                            if (pending && bytes_equal(pending->key, user_key)) {
                              if (pending->commit_ts < commit_ts) {
                                *pending = ScanRow{user_key, value, commit_ts};
                              }
                              return;
                            }
                            // User keys holding 0x00 can interleave their versions in
                            // internal key order; the map below sorts such rows out.
                            if (pending && BytesLess::less(user_key, pending->key)) interleaved = true;
                            if (pending) emit();
                            pending = ScanRow{user_key, value, commit_ts};
                          }));
  if (pending) emit();
  if (!interleaved) return rows;
  const VisibleMap sorted = NB_TRY(scan_prefix_visible(prefix, as_of, valid_at));
  rows.clear();
  for (const auto& [key, version] : sorted) {
    rows.push_back(ScanRow{arena.copy(key), arena.copy(version.value), version.commit_ts});
  }
  return rows;
}

}  // namespace nimbrook::storage
