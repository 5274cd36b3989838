// A seeded random mix of puts (random validity intervals), updates, deletes
// (empty values), flushes, compactions and reopenings, run with tiny memtable,
// block and level settings so that every read path is exercised: memtables,
// many level-0 files, compacted levels, keys whose history spans many blocks
// and keys holding 0x00 bytes (in one workload nothing but such keys, so that
// table files hold only them). Every read (latest, as of an earlier commit
// timestamp, valid at an application time; gets and prefix scans with limits)
// is compared with a plain in-memory model of every version ever written.
//
// The default run takes a few seconds. NIMBROOK_DIFFERENTIAL_ROUNDS=<n> runs
// n rounds per configuration instead (each round is a fresh seed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "engine/database.h"
#include "engine_test_util.h"
#include "test_dir.h"

namespace nimbrook::engine {
namespace {

struct Version {
  std::uint64_t ts = 0;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
  Bytes value;
};

// Every version of every key, as the database must see them.
class Model {
 public:
  void put(const Bytes& key, Version v) { versions_[key].push_back(std::move(v)); }

  // The newest version committed at or before `as_of` and valid at `valid_at`.
  std::optional<Bytes> get(const Bytes& key, std::optional<std::uint64_t> as_of,
                           std::optional<std::uint64_t> valid_at) const {
    auto it = versions_.find(key);
    if (it == versions_.end()) return std::nullopt;
    const Version* best = nullptr;
    for (const Version& v : it->second) {
      if (as_of && v.ts > *as_of) continue;
      if (valid_at && !(v.valid_from <= *valid_at && *valid_at < v.valid_to)) continue;
      if (best == nullptr || v.ts > best->ts) best = &v;
    }
    if (best == nullptr) return std::nullopt;
    return best->value;
  }

  std::vector<PrefixScanRow> scan(const Bytes& prefix, std::optional<std::uint64_t> as_of,
                                  std::optional<std::uint64_t> valid_at,
                                  std::optional<std::uint64_t> limit) const {
    std::vector<PrefixScanRow> rows;
    for (const auto& [key, versions] : versions_) {
      if (limit && rows.size() >= *limit) break;
      if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) {
        continue;
      }
      const Version* best = nullptr;
      for (const Version& v : versions) {
        if (as_of && v.ts > *as_of) continue;
        if (valid_at && !(v.valid_from <= *valid_at && *valid_at < v.valid_to)) continue;
        if (best == nullptr || v.ts > best->ts) best = &v;
      }
      if (best != nullptr) rows.push_back({key, best->value, best->ts});
    }
    return rows;
  }

  const std::map<Bytes, std::vector<Version>>& versions() const { return versions_; }

 private:
  std::map<Bytes, std::vector<Version>> versions_;
};

Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The keys, hot keys (written very often: long histories) and prefixes of a run.
struct Workload {
  std::vector<Bytes> keys;
  std::vector<Bytes> hot_keys;
  std::vector<Bytes> prefixes;
  std::string fill_prefix;  // keys that fill memtables begin with it
};

// Keys sharing prefixes, keys that hold 0x00 and 0xff bytes (so that one
// key's versions fall inside another key's internal key range), the empty
// key, and a few keys that are written very often (long histories).
Workload mixed_workload() {
  Workload w;
  w.keys = {raw(""), raw("a"), raw("ab"), raw("abc"), raw("b"), raw("ba"),
            raw(std::string("a\0", 2)), raw(std::string("a\0b", 3)),
            raw(std::string("a\0\0", 3)), raw(std::string("a\0\0\0\x01", 5)),
            raw("b\xff"), raw("b\xff\xff"), raw("\xff"), raw("\xff\xff\x01")};
  for (int i = 0; i < 60; ++i) w.keys.push_back(raw("row/" + std::to_string(1000 + i * 7)));
  for (int i = 0; i < 20; ++i) w.keys.push_back(raw("t/" + std::to_string(i) + "/x"));
  w.hot_keys = {raw("hot/1"), raw("hot/2"), raw(std::string("hot/\0", 5))};
  w.prefixes = {raw(""),   raw("a"),     raw(std::string("a\0", 2)),
                raw("ab"), raw("b"),     raw("b\xff"),
                raw("\xff"), raw("row/1"), raw("row/10"),
                raw("t/"), raw("hot/"),  raw("zzz")};
  w.fill_prefix = "fill/";
  return w;
}

// Every key of up to three bytes drawn from 0x00, 0x01 and 'a', each behind
// "k": table files then hold nothing else, and their first and last entries
// are often not their smallest and largest user keys (internal key order
// differs from user key order around 0x00 bytes). Prefixes likewise.
Workload zero_byte_workload() {
  const std::string alphabet("\0\x01a", 3);
  std::vector<std::string> tails = {""};
  for (std::size_t begin = 0, length = 1; length <= 3; ++length) {
    const std::size_t end = tails.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : alphabet) tails.push_back(tails[i] + c);
    }
    begin = end;
  }
  Workload w;
  for (const std::string& tail : tails) {
    w.keys.push_back(raw("k" + tail));
    if (tail.size() <= 2) w.prefixes.push_back(raw("k" + tail));
  }
  w.hot_keys = {raw("k"), raw(std::string("k\0", 2)), raw(std::string("k\0\0", 3))};
  w.prefixes.push_back(raw(""));
  w.fill_prefix = std::string("k\0\x01", 3);
  return w;
}

struct Scenario {
  const char* name;
  std::uint64_t shards;
  bool group_commit;
  Workload (*workload)();
  // Every scan reads its shards side by side, however little it reads.
  bool split_scans = false;
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

class DifferentialRun {
 public:
  DifferentialRun(const Scenario& scenario, std::uint32_t seed)
      : scenario_(scenario), rng_(seed), workload_(scenario.workload()) {
    config_ = tiny_config(scenario.shards);
    config_.memtable_max_bytes = 2048;
    config_.sstable_block_bytes = 512;
    config_.compaction_l0_threshold = 3;
    config_.compaction_level_base_bytes = 6000;
    config_.compaction_level_multiplier = 2;
    config_.compaction_max_levels = 4;
    config_.compaction_target_file_bytes = 5000;
    config_.group_commit_enabled = scenario.group_commit;
    reopen();
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      const unsigned op = rng_() % 100;
      if (op < 50) {
        put(pick_key(), random_value());
      } else if (op < 65) {
        put(workload_.hot_keys[rng_() % workload_.hot_keys.size()], random_value());
      } else if (op < 75) {
        put(pick_key(), {});  // a delete, as SQL writes it
      } else if (op < 78) {
        fill_memtables();  // forces flushes (and the compactions they trigger)
      } else if (op < 79) {
        reopen();
      } else if (op < 92) {
        check_get();
      } else {
        check_scan();
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    // A last sweep over every key and prefix, before and after a reopening.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [key, versions] : model_.versions()) {
        check_get_of(key, std::nullopt, std::nullopt);
        check_get_of(key, versions.front().ts, std::nullopt);
      }
      for (const Bytes& prefix : workload_.prefixes) check_scan_of(prefix, std::nullopt, std::nullopt, std::nullopt);
      reopen();
    }
    // The mix must have reached the table files and the deeper levels.
    const DatabaseStats stats = db_->stats().value();
    EXPECT_GT(stats.flushes + flushes_before_reopen_, 20u);
    EXPECT_GT(stats.compactions + compactions_before_reopen_, 5u);
  }

 private:
  void reopen() {
    if (db_) {
      const DatabaseStats stats = db_->stats().value();
      flushes_before_reopen_ += stats.flushes;
      compactions_before_reopen_ += stats.compactions;
    }
    db_.reset();
    auto db = Database::open(dir_.path("db"), config_.clone());
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = std::move(*db);
    if (scenario_.split_scans) db_->set_split_scan_bytes(0);
  }

  const Bytes& pick_key() { return workload_.keys[rng_() % workload_.keys.size()]; }

  Bytes random_value() {
    const std::size_t len = 1 + rng_() % (rng_() % 8 == 0 ? 400 : 60);
    Bytes v(len);
    for (auto& c : v) c = static_cast<std::uint8_t>('a' + rng_() % 26);
    return v;
  }

  void put(const Bytes& key, Bytes value) {
    std::uint64_t from = 0;
    std::uint64_t to = kForever;
    if (rng_() % 2 == 0) {
      from = rng_() % 100;
      to = from + 1 + rng_() % 100;
    }
    auto ts = db_->put(key, value, from, to);
    ASSERT_TRUE(ts.has_value()) << ts.error().to_string();
    stamps_.push_back(*ts);
    model_.put(key, Version{*ts, from, to, std::move(value)});
  }

  void fill_memtables() {
    for (int i = 0; i < 12; ++i) {
      put(raw(workload_.fill_prefix + std::to_string(rng_() % 40)), Bytes(300, 'f'));
    }
  }

  std::optional<std::uint64_t> pick_as_of() {
    switch (rng_() % 4) {
      case 0:
      case 1:
        return std::nullopt;
      case 2:
        return stamps_.empty() ? 0 : stamps_[rng_() % stamps_.size()];
      default:
        return stamps_.empty() ? 0 : stamps_[rng_() % stamps_.size()] - 1;
    }
  }

  std::optional<std::uint64_t> pick_valid_at() {
    if (rng_() % 2 == 0) return std::nullopt;
    return rng_() % 210;
  }

  void check_get() {
    const Bytes& key = rng_() % 3 == 0 ? workload_.hot_keys[rng_() % workload_.hot_keys.size()]
                                        : pick_key();
    check_get_of(key, pick_as_of(), pick_valid_at());
  }

  void check_get_of(const Bytes& key, std::optional<std::uint64_t> as_of,
                    std::optional<std::uint64_t> valid_at) {
    const std::uint64_t reads_before = db_->stats().value().reads;
    auto got = db_->get(key, as_of, valid_at);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(*got, model_.get(key, as_of, valid_at))
        << scenario_.name << ": get of a " << key.size() << "-byte key " << str(key)
        << " as_of " << as_of.value_or(0) << " valid_at " << valid_at.value_or(0);
    EXPECT_EQ(db_->stats().value().reads, reads_before + 1);
  }

  void check_scan() {
    std::optional<std::uint64_t> limit;
    if (rng_() % 2 == 0) limit = rng_() % 6;
    check_scan_of(workload_.prefixes[rng_() % workload_.prefixes.size()], pick_as_of(),
                  pick_valid_at(), limit);
  }

  void check_scan_of(const Bytes& prefix, std::optional<std::uint64_t> as_of,
                     std::optional<std::uint64_t> valid_at, std::optional<std::uint64_t> limit) {
    const std::uint64_t reads_before = db_->stats().value().reads;
    auto got = db_->scan_prefix(prefix, as_of, valid_at, limit);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const auto want = model_.scan(prefix, as_of, valid_at, limit);
    ASSERT_EQ(*got, want) << scenario_.name << ": scan of prefix " << str(prefix) << " as_of "
                          << as_of.value_or(0) << " valid_at " << valid_at.value_or(0)
                          << " limit " << limit.value_or(99);
    // Each shard counts one read per scan, except for a limit of 0.
    const std::uint64_t counted = limit && *limit == 0 ? 0 : scenario_.shards;
    EXPECT_EQ(db_->stats().value().reads, reads_before + counted);
  }

  Scenario scenario_;
  std::mt19937 rng_;
  Workload workload_;
  TestDir dir_;
  Config config_;
  std::unique_ptr<Database> db_;
  Model model_;
  std::vector<std::uint64_t> stamps_;
  std::uint64_t flushes_before_reopen_ = 0;
  std::uint64_t compactions_before_reopen_ = 0;
};

int rounds_from_environment(int fallback) {
  const char* text = std::getenv("NIMBROOK_DIFFERENTIAL_ROUNDS");
  if (text == nullptr) return fallback;
  return std::max(1, std::atoi(text));
}

class Differential : public ::testing::TestWithParam<Scenario> {};

TEST_P(Differential, EveryReadMatchesAModelOfAllVersions) {
  const int rounds = rounds_from_environment(1);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DifferentialRun run(GetParam(), 1234 + static_cast<std::uint32_t>(round));
    run.run(1500);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Differential,
    ::testing::Values(
        Scenario{"OneShardCallerThreadWrites", 1, true, mixed_workload},
        Scenario{"ThreeShardsShardThreadWrites", 3, false, mixed_workload},
        Scenario{"OneShardKeysOfZeroBytes", 1, true, zero_byte_workload},
        Scenario{"TwoShardsShardThreadWritesKeysOfZeroBytes", 2, false, zero_byte_workload},
        Scenario{"FourShardsCallerThreadWritesSplitScans", 4, true, mixed_workload, true},
        Scenario{"ThreeShardsShardThreadWritesKeysOfZeroBytesSplitScans", 3, false,
                 zero_byte_workload, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrook::engine
