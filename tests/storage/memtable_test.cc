#include "storage/memtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/internal_key.h"
#include "ledger/record.h"

namespace nimbrook::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMemForever = ~0ULL;

Bytes mem_bytes(std::string_view s) { return {s.begin(), s.end()}; }

void put_version(Memtable& m, const Bytes& user, std::uint64_t ts, std::string_view value,
         std::uint64_t valid_from = 0, std::uint64_t valid_to = kMemForever) {
  m.insert(ledger::encode_internal_key(user, ts),
           ledger::FactValue::encode(valid_from, valid_to, mem_bytes(value)));
}

std::optional<VisibleVersion> memtable_visible(const Memtable& m, const Bytes& user, std::uint64_t as_of,
                                  std::optional<std::uint64_t> valid_at = std::nullopt) {
  auto got = m.visible_get(user, as_of, valid_at);
  EXPECT_TRUE(got.has_value()) << got.error().to_string();
  return got.value_or(std::nullopt);
}

TEST(Memtable, PointReadReturnsNewestVersionAtOrBeforeAsOf) {
  Memtable m;
  const Bytes k = mem_bytes("k");
  put_version(m, k, 3, "v3");
  put_version(m, k, 5, "v5");
  put_version(m, k, 7, "v7");
  struct Row {
    std::uint64_t as_of;
    std::optional<std::uint64_t> ts;
  };
  for (const Row& row : {Row{6, 5}, Row{2, std::nullopt}, Row{7, 7}, Row{kMemForever, 7}, Row{3, 3}}) {
    auto got = memtable_visible(m, k, row.as_of);
    ASSERT_EQ(got.has_value(), row.ts.has_value()) << row.as_of;
    if (got) {
      EXPECT_EQ(got->commit_ts, *row.ts);
      EXPECT_EQ(got->value, mem_bytes("v" + std::to_string(*row.ts)));
    }
  }
  EXPECT_FALSE(memtable_visible(m, mem_bytes("other"), kMemForever).has_value());
}

TEST(Memtable, PointReadHonoursHalfOpenValidity) {
  Memtable m;
  const Bytes k = mem_bytes("k");
  put_version(m, k, 5, "old", 0, 100);
  put_version(m, k, 7, "new", 0, 10);
  struct Row {
    std::uint64_t valid_at;
    std::uint64_t ts;
  };
  for (const Row& row : {Row{50, 5}, Row{10, 5}, Row{5, 7}, Row{0, 7}}) {
    EXPECT_EQ(memtable_visible(m, k, 9, row.valid_at)->commit_ts, row.ts) << row.valid_at;
  }
  EXPECT_FALSE(memtable_visible(m, k, 9, 100).has_value());
}

TEST(Memtable, KeysContainingZeroBytesNeverAnswerForAShorterKey) {
  Memtable m;
  const Bytes a = mem_bytes("a");
  const Bytes a0b = {'a', 0x00, 'b'};
  // The 0x00-bearing key's internal keys fall inside the range of "a".
  const Bytes tricky = {'a', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  put_version(m, a, 2, "a2");
  put_version(m, a0b, 9, "ab9");
  put_version(m, a, 5, "a5");
  put_version(m, tricky, 3, "tricky3");
  EXPECT_EQ(memtable_visible(m, a, kMemForever)->value, mem_bytes("a5"));
  EXPECT_EQ(memtable_visible(m, a, 4)->value, mem_bytes("a2"));
  EXPECT_EQ(memtable_visible(m, a0b, kMemForever)->value, mem_bytes("ab9"));
  EXPECT_EQ(memtable_visible(m, tricky, kMemForever)->value, mem_bytes("tricky3"));
  EXPECT_FALSE(memtable_visible(m, a, 1).has_value());
}

TEST(Memtable, ReplacingAnInternalKeyAdjustsApproxBytes) {
  Memtable m;
  put_version(m, mem_bytes("other"), 1, "x");
  const std::uint64_t before = m.approx_bytes();
  const Bytes key = ledger::encode_internal_key(mem_bytes("k"), 1);
  m.insert(key, Bytes(30, 'a'));
  m.insert(key, Bytes(20, 'b'));
  EXPECT_EQ(m.approx_bytes(), before + key.size() + 20);
  EXPECT_EQ(m.size(), 2u);
  Memtable moved = std::move(m);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved.approx_bytes(), before + key.size() + 20);
  // The replacement's bytes survive the move of the memtable.
  auto it = moved.entries().find(std::span<const std::uint8_t>(key));
  ASSERT_NE(it, moved.entries().end());
  EXPECT_EQ(Bytes(it->second.begin(), it->second.end()), Bytes(20, 'b'));
}

TEST(Memtable, PrefixUpperBoundDropsTrailingFfAndIncrements) {
  struct Row {
    Bytes prefix;
    std::optional<Bytes> upper;
  };
  const Row rows[] = {
      {{0x61, 0xff}, Bytes{0x62}},
      {{0x61, 0x62}, Bytes{0x61, 0x63}},
      {{0xff, 0xff}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(prefix_upper_bound(row.prefix), row.upper);
}

TEST(Memtable, PrefixScanKeepsNewestVisibleVersionPerKey) {
  Memtable m;
  put_version(m, mem_bytes("a"), 1, "a1");
  put_version(m, mem_bytes("a"), 4, "a4");
  put_version(m, mem_bytes("ab"), 2, "ab2", 0, 10);
  put_version(m, mem_bytes("ab"), 3, "ab3", 50, 60);
  put_version(m, {'a', 0xff}, 2, "aff2");
  put_version(m, mem_bytes("b"), 1, "b1");
  put_version(m, {0xff, 0xff, 0x01}, 1, "ff");
  put_version(m, mem_bytes("e"), 2, "");  // an empty value is a value

  auto scan = [&](const Bytes& prefix, std::uint64_t as_of, std::optional<std::uint64_t> at) {
    auto got = m.scan_prefix_visible(prefix, as_of, at);
    EXPECT_TRUE(got.has_value());
    std::vector<std::pair<Bytes, std::uint64_t>> out;
    for (auto& [key, version] : got.value()) out.emplace_back(key, version.commit_ts);
    return out;
  };
  using Rows = std::vector<std::pair<Bytes, std::uint64_t>>;
  EXPECT_EQ(scan(mem_bytes("a"), kMemForever, std::nullopt),
            (Rows{{mem_bytes("a"), 4}, {mem_bytes("ab"), 3}, {{'a', 0xff}, 2}}));
  EXPECT_EQ(scan(mem_bytes("a"), 3, 5), (Rows{{mem_bytes("a"), 1}, {mem_bytes("ab"), 2}, {{'a', 0xff}, 2}}));
  EXPECT_EQ(scan({'a', 0xff}, kMemForever, std::nullopt), (Rows{{{'a', 0xff}, 2}}));
  EXPECT_EQ(scan({0xff, 0xff}, kMemForever, std::nullopt), (Rows{{{0xff, 0xff, 0x01}, 1}}));
  EXPECT_EQ(scan({}, kMemForever, std::nullopt).size(), 6u);
  EXPECT_EQ(m.scan_prefix_visible(mem_bytes("e"), kMemForever, std::nullopt).value().at(mem_bytes("e")).value, Bytes{});
  EXPECT_EQ(memtable_visible(m, mem_bytes("e"), kMemForever)->value, Bytes{});
}

TEST(Memtable, UndecodableValueFailsOnlyWhenItWouldBeRead) {
  Memtable m;
  const Bytes k = mem_bytes("k");
  put_version(m, k, 1, "fine");
  m.insert(ledger::encode_internal_key(k, 5), Bytes(15, 0));
  const auto too_short = NimbrookError::sstable_format("fact value too short");
  EXPECT_EQ(m.visible_get(k, 5, std::nullopt).error(), too_short);
  EXPECT_EQ(m.scan_prefix_visible(k, 5, std::nullopt).error(), too_short);
  // A version newer than as_of is never decoded.
  EXPECT_EQ(memtable_visible(m, k, 4)->value, mem_bytes("fine"));
  EXPECT_EQ(m.scan_prefix_visible(k, 4, std::nullopt).value().size(), 1u);

  Memtable bad_key;
  bad_key.insert(mem_bytes("short"), ledger::FactValue::encode(0, 1, mem_bytes("x")));
  EXPECT_EQ(bad_key.scan_prefix_visible({}, kMemForever, std::nullopt).error(),
            NimbrookError::sstable_format("internal key too short"));
}

// A point read starts at the key's newest entry; an entry between it and the
// end of the key's range that does not decode must still fail the read, as
// the walk from the range's end meets it first.
TEST(Memtable, AnUndecodableKeyInsideTheRangeFailsPointReads) {
  const Bytes k = mem_bytes("kkkkkkkkk");
  Bytes garbage = k;
  garbage.insert(garbage.end(), {0x00, 0x01, 0x02});  // its byte 10 from the end is not 0
  struct Row {
    std::string what;
    bool garbage_first;
  };
  for (const Row& row : {Row{"inserted after the key", false}, Row{"inserted before the key", true}}) {
    SCOPED_TRACE(row.what);
    Memtable m;
    if (row.garbage_first) m.insert(garbage, ledger::FactValue::encode(0, kMemForever, mem_bytes("g")));
    put_version(m, k, 5, "v5");
    put_version(m, mem_bytes("other"), 6, "o6");
    if (!row.garbage_first) m.insert(garbage, ledger::FactValue::encode(0, kMemForever, mem_bytes("g")));
    EXPECT_EQ(m.visible_get(k, kMemForever, std::nullopt).error(),
              NimbrookError::sstable_format("internal key suffix malformed"));
    EXPECT_EQ(memtable_visible(m, mem_bytes("other"), kMemForever)->value, mem_bytes("o6"));
    EXPECT_EQ(memtable_visible(m, mem_bytes("absent"), kMemForever), std::nullopt);
  }
}

// Point reads find each key's newest version among thousands of keys whose
// versions arrive in random order, before and after the first read (the
// index behind them is built by that read, then grows with later writes),
// and find nothing for keys never written.
TEST(Memtable, PointReadsFindTheNewestVersionAmongManyKeysInAnyOrder) {
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, std::uint64_t>> versions;
  for (int key = 0; key < 3000; ++key) {
    for (int v = 0; v < 1 + key % 3; ++v) {
      versions.emplace_back("key/" + std::to_string(key), 1 + rng() % 100000);
    }
  }
  std::shuffle(versions.begin(), versions.end(), rng);
  Memtable m;
  std::map<std::string, std::uint64_t> newest;
  for (const auto& [key, ts] : versions) {
    put_version(m, mem_bytes(key), ts, key + "@" + std::to_string(ts));
    newest[key] = std::max(newest[key], ts);
  }
  for (const auto& [key, ts] : newest) {
    const auto got = memtable_visible(m, mem_bytes(key), kMemForever);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(got->commit_ts, ts) << key;
    EXPECT_EQ(got->value, mem_bytes(key + "@" + std::to_string(ts)));
  }
  for (int key = 3000; key < 3100; ++key) {
    EXPECT_EQ(memtable_visible(m, mem_bytes("key/" + std::to_string(key)), kMemForever), std::nullopt);
  }
  // Versions written after the first reads, older and newer ones, and new keys.
  for (int i = 0; i < 4000; ++i) {
    const std::string key = "key/" + std::to_string(rng() % 3100);
    const std::uint64_t ts = 1 + rng() % 200000;
    put_version(m, mem_bytes(key), ts, key + "@" + std::to_string(ts));
    newest[key] = std::max(newest[key], ts);
    if (i % 97 == 0) {
      ASSERT_EQ(memtable_visible(m, mem_bytes(key), kMemForever)->commit_ts, newest[key]) << key;
    }
  }
  for (const auto& [key, ts] : newest) {
    ASSERT_EQ(memtable_visible(m, mem_bytes(key), kMemForever)->value, mem_bytes(key + "@" + std::to_string(ts))) << key;
  }
}

// Rows rewritten in ascending key order land a few entries after the last
// insert (behind the key's older versions); every such insert must end up
// where a search from the root puts it, and an internal key written again
// must replace its value. Checked against a plain ordered map with the same
// size rule, for runs with few and with many older versions in between.
TEST(Memtable, AscendingRewritesLandWhereASearchPutsThem) {
  std::mt19937 rng(5);
  Memtable m;
  std::map<Bytes, Bytes> reference;
  std::uint64_t reference_bytes = 0;
  const auto insert = [&](const Bytes& key, const Bytes& value) {
    m.insert(key, value);
    auto [it, inserted] = reference.try_emplace(key, value);
    if (!inserted) {
      const std::uint64_t removed = key.size() + it->second.size();
      reference_bytes = reference_bytes > removed ? reference_bytes - removed : 0;
      it->second = value;
    }
    reference_bytes += key.size() + value.size();
  };
  std::uint64_t ts = 1;
  for (int key = 0; key < 400; key += 2) {
    insert(ledger::encode_internal_key(mem_bytes("k" + std::to_string(1000 + key)), ts++), mem_bytes("v"));
  }
  std::vector<Bytes> last_run;
  for (int run = 0; run < 300; ++run) {
    if (run % 4 == 3) {
      // The internal keys of the run before, in the same ascending order,
      // written again with other values.
      for (const Bytes& internal : last_run) insert(internal, mem_bytes("again" + std::to_string(run)));
      continue;
    }
    // A run over every `stride`-th key from a random start, each key given
    // a new version; now and then a key gets up to 12 versions at once, or
    // the version just written is written again with another value.
    last_run.clear();
    const int stride = 1 + static_cast<int>(rng() % 5);
    for (int key = static_cast<int>(rng() % 40); key < 400; key += stride) {
      const Bytes user = mem_bytes("k" + std::to_string(1000 + key));
      const int versions = rng() % 10 == 0 ? 1 + static_cast<int>(rng() % 12) : 1;
      for (int v = 0; v < versions; ++v) {
        const Bytes internal = ledger::encode_internal_key(user, ts++);
        insert(internal, mem_bytes("r" + std::to_string(run)));
        if (rng() % 15 == 0) insert(internal, mem_bytes("twice" + std::to_string(run)));
        last_run.push_back(internal);
      }
    }
    // An older version of some key (before the last placed entry).
    insert(ledger::encode_internal_key(mem_bytes("k" + std::to_string(1000 + rng() % 400)), rng() % ts),
           mem_bytes("old"));
  }
  ASSERT_EQ(m.size(), reference.size());
  EXPECT_EQ(m.approx_bytes(), reference_bytes);
  auto want = reference.begin();
  for (const auto& [key, value] : m.entries()) {
    ASSERT_TRUE(std::ranges::equal(key, want->first));
    ASSERT_TRUE(std::ranges::equal(value, want->second));
    ++want;
  }
}

// Facts encoded straight into the memtable are stored exactly as their
// encoded key and value inserted the usual way, in whatever order they come
// (ascending keys take a shortcut to the end of the map).
TEST(Memtable, FactsEncodedInPlaceEqualInsertedEncodings) {
  struct Fact {
    Bytes user;
    std::uint64_t ts, from, to;
    std::string value;
  };
  const std::vector<Fact> facts = {
      {mem_bytes("b"), 4, 0, kMemForever, "b4"},     {mem_bytes("a"), 2, 10, 20, ""},  {mem_bytes(""), 1, 0, 1, "empty key"},
      {mem_bytes("b"), 9, 5, 6, std::string(300, 'x')}, {mem_bytes("c"), 3, 0, kMemForever, "c3"},
      {Bytes{'a', 0x00, 'z'}, 7, 0, kMemForever, "zero"}, {mem_bytes("c"), 3, 1, 2, "replaced"}};
  Memtable encoded;
  Memtable inserted;
  for (const Fact& f : facts) {
    const auto [key, value] =
        encoded.insert_fact(f.user, f.ts, f.from, f.to, mem_bytes(f.value));
    EXPECT_EQ(Bytes(key.begin(), key.end()), ledger::encode_internal_key(f.user, f.ts));
    EXPECT_EQ(Bytes(value.begin(), value.end()), ledger::FactValue::encode(f.from, f.to, mem_bytes(f.value)));
    put_version(inserted, f.user, f.ts, f.value, f.from, f.to);
    ASSERT_EQ(encoded.approx_bytes(), inserted.approx_bytes());
  }
  ASSERT_EQ(encoded.size(), inserted.size());
  for (auto e = encoded.entries().begin(), i = inserted.entries().begin();
       e != encoded.entries().end(); ++e, ++i) {
    EXPECT_TRUE(std::ranges::equal(e->first, i->first));
    EXPECT_TRUE(std::ranges::equal(e->second, i->second));
  }
  EXPECT_EQ(memtable_visible(encoded, mem_bytes("c"), kMemForever), (VisibleVersion{3, mem_bytes("replaced")}));
}

// Fills `m` with `count` keys whose values name `tag`, and checks that it
// returns every one of them.
void fill_memtable_and_check(Memtable& m, int count, std::string_view tag) {
  for (int i = 0; i < count; ++i) {
    put_version(m, mem_bytes("key" + std::to_string(i)), 1, std::string(tag) + std::to_string(i));
  }
  for (int i = 0; i < count; ++i) {
    auto got = memtable_visible(m, mem_bytes("key" + std::to_string(i)), 1);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->value, mem_bytes(std::string(tag) + std::to_string(i)));
  }
}

TEST(Memtable, ArenaBlocksGoBackToThePoolAndServeTheNextMemtables) {
  auto pool = std::make_shared<ArenaBlockPool>(std::size_t{64} << 20);
  constexpr int kKeys = 20000;
  {
    Memtable first(pool);
    fill_memtable_and_check(first, 3 * kKeys, "first-");
  }
  const std::size_t kept = pool->kept_bytes();
  ASSERT_GT(kept, std::size_t{1} << 20);

  // A sealed memtable and the one left in its place draw on the same pool,
  // and neither one's entries are disturbed by the other's.
  Memtable active(pool);
  fill_memtable_and_check(active, kKeys, "sealed-");
  EXPECT_LT(pool->kept_bytes(), kept);
  Memtable sealed(std::move(active));
  const std::size_t after_sealed_fill = pool->kept_bytes();
  fill_memtable_and_check(active, kKeys, "active-");
  EXPECT_LT(pool->kept_bytes(), after_sealed_fill);
  for (int i = 0; i < kKeys; ++i) {
    auto got = memtable_visible(sealed, mem_bytes("key" + std::to_string(i)), 1);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->value, mem_bytes("sealed-" + std::to_string(i)));
  }
  const std::size_t before_drop = pool->kept_bytes();
  { Memtable dropped(std::move(sealed)); }
  EXPECT_GT(pool->kept_bytes(), before_drop);
}

}  // namespace
}  // namespace nimbrook::storage
