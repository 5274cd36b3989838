// A seeded random workload of UPDATE and DELETE (by pk in every shape the
// pk shortcut takes, and over many rows; inside and outside transactions;
// with AS OF and VALID AT; failing part-way) run twice on fresh databases:
// once through the statements' own path (one key read for pk = 'literal',
// documents rewritten after one validating pass over their text, fields
// read without a DOM, writes handed to storage in batches, COMMIT in runs)
// and once through the general path of reference_row_writes.h (a scan, the
// WHERE clause, documents rewritten through the DOM, one write per row, one
// put per staged write).
// Every statement result, every raw read, every stored version with its
// commit timestamp, the stored files byte for byte and the write counters
// must come out the same.
//
// Left out on purpose: row keys whose pk is not UTF-8 (the scan refuses the
// whole table, the key read does not look at other rows; see
// write_statements_test.cc) and the read counters (a key read counts where a
// scan does not).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/database.h"
#include "reference_row_writes.h"
#include "sql/exec/executor.h"
#include "sql/exec/statements.h"
#include "sql_workload.h"
#include "test_dir.h"

namespace nimbrook::sql {
namespace {

using Step = WorkloadStep;

class WorkloadMaker : WorkloadDice {
 public:
  explicit WorkloadMaker(std::uint64_t seed) : WorkloadDice(seed) {}

  std::vector<Step> make(int steps) {
    std::vector<Step> out = {
        sql("CREATE TABLE t (pk TEXT PRIMARY KEY)"),
        // INSERTs stage posting lists, which COMMIT merges again one by one.
        sql("CREATE FULLTEXT INDEX t_text ON t (doc)"),
        sql("CREATE TABLE typed (id TEXT PRIMARY KEY, n INT)"),
        sql("CREATE VIEW v AS SELECT doc FROM t WHERE pk = 'k1'"),
    };
    for (int i = 0; i < 40; ++i) out.push_back(sql(insert()));
    for (int i = 0; i < 8; ++i) {
      out.push_back(sql("INSERT INTO typed (id, n) VALUES (" + quoted_pk() + ", " + number(5) + ")"));
    }
    for (int i = 0; i < steps; ++i) {
      const std::uint64_t dice = rng_() % 100;
      if (dice < 16) out.push_back(sql(insert()));
      else if (dice < 38) out.push_back(sql(update_by_pk()));
      else if (dice < 50) out.push_back(sql(delete_by_pk()));
      else if (dice < 58) out.push_back(sql(update_many()));
      else if (dice < 62) out.push_back(sql(delete_many()));
      else if (dice < 76) out.push_back(sql(transaction()));
      else if (dice < 80) out.push_back(sql(select()));
      else if (dice < 94) out.push_back(raw_put());
      else if (dice < 98) out.push_back(Step{Step::Kind::Get, "table/t/" + pk(), {}});
      else out.push_back(Step{Step::Kind::Reopen, {}, {}});
    }
    return out;
  }

 private:
  std::string number(int below) { return std::to_string(rng_() % static_cast<std::uint64_t>(below)); }

  // Mostly a few dozen plain keys, now and then an empty one, one with a
  // quote, a space or a slash, or one of another table's prefix.
  std::string pk() {
    if (coin(25)) return pick({"", "it's", "a b", "k1/x", "k1 ", "K1", "\xc3\xa9t\xc3\xa9"});
    return "k" + number(30);
  }
  std::string quoted_pk() { return "'" + escape_sql_literal(pk()) + "'"; }

  std::string document() {
    // Now and then one whose stored text differs from its compact form, or
    // that the reader takes in ways a validating pass does not mirror.
    if (coin(10)) {
      return pick({"[1,2]", "\"bare\"", "7", "null", "{\"n\":1e400}", "{ }", " [ 1 , {\"b\":2,\"a\":1} ] ",
                   "\"a\\u0041\"", "-0", "1E2", "{\"n\":1,\"n\":2}", " { \"n\" : 1.50 , \"a\":[1, 2] } ",
                   "{\"\\u0063ity\":\"Oslo\",\"city\":\"Lisbon\"}", "{\"n\":123456789012345678901234}",
                   "{\"b\":{\"y\":1,\"x\":2},\"a\":\"\\ud83d\\ude00\"}",
                   std::string(129, '[') + std::string(129, ']')});
    }
    std::string out = "{";
    const int n = static_cast<int>(rng_() % 4);
    for (int i = 0; i < n; ++i) {
      out += (i ? ",\"" : "\"") + pick({"n", "city", "a", "b"}) + "\":" +
             pick({"0", "1", "2.5", "3", "-1", "\"Oslo\"", "\"Lisbon\"", "true", "null", "[1]",
                   "{\"x\":1}"});
    }
    return out + "}";
  }

  std::string insert() {
    return "INSERT INTO t (pk, doc) VALUES (" + quoted_pk() + ", '" +
           escape_sql_literal(document()) + "')";
  }

  // AS OF and VALID AT in any order, repeated now and then (the last wins).
  std::string temporal() {
    std::string out;
    for (int n = coin(2) ? 0 : 1 + static_cast<int>(rng_() % 2); n > 0; --n) {
      out += coin(3) ? " AS OF " + number(160) : " VALID AT " + number(40);
    }
    return out;
  }
  std::string assignments() {
    return pick({"n = n + 1, b = city", "a = 1", "doc = '" + escape_sql_literal(document()) + "'",
                 "doc = 5", "doc = '{'", "doc = CASE WHEN n > 1 THEN 5 ELSE '{\"n\":0}' END",
                 // fails part-way through the rows in key order
                 "doc = CASE WHEN pk > 'k15' THEN 5 ELSE '{\"n\":1}' END",
                 "n = pk, city = 'Oslo'", "doc = doc", "b = doc",
                 // values of every kind: booleans, null, a number too large
                 // for a double (infinite, written null), texts that need escapes
                 "a = n > 1, b = NULL, n = exp(n * 1000)",
                 "b = 'say \"hi\" \\ back', a = 'caf\xc3\xa9', n = 0 - 2.5"});
  }
  std::string pk_condition() {
    const std::string key = quoted_pk();
    return pick({"pk = " + key, key + " = pk", "PK = " + key, "Pk = " + key, "(pk = " + key + ")",
                 "pk = (" + key + ")"});
  }
  // Conditions that are no pk shortcut: the general path runs for them.
  std::string condition() {
    return pick({"n > 1", "city = 'Oslo'", "pk = 'k1' OR pk = 'k2'", "pk = 5", "pk > 'k2'",
                 "n = 'x'", "pk = 'k3' AND n > 0", "NOT (pk = 'k4')", "a IS NULL", "b = 'Oslo'",
                 "t.pk = 'k2'", "pk = 'k5' AND pk = 'k5'", "doc.pk = 'k6'", "pk IN ('k7')",
                 "pk = 'k8' = true"});
  }
  std::string table() { return coin(12) ? pick({"typed", "v", "nosuch"}) : "t"; }

  std::string update_by_pk() {
    return "UPDATE " + table() + " SET " + assignments() + " WHERE " + pk_condition() + temporal();
  }
  std::string delete_by_pk() {
    return "DELETE FROM " + table() + " WHERE " + pk_condition() + temporal();
  }
  std::string update_many() {
    return "UPDATE " + table() + " SET " + assignments() +
           (coin(3) ? std::string() : " WHERE " + condition()) + temporal();
  }
  std::string delete_many() {
    return "DELETE FROM " + table() + (coin(3) ? std::string() : " WHERE " + condition()) +
           temporal();
  }
  std::string select() {
    return pick({"SELECT * FROM t", "SELECT pk, doc FROM t WHERE " + pk_condition(),
                 "SELECT count(*) FROM t", "SELECT * FROM t AS OF " + number(160)});
  }
  std::string transaction() {
    return random_transaction(rng_, [this](std::uint64_t dice) {
      if (dice < 2) return insert();
      if (dice < 5) return update_by_pk();
      if (dice < 7) return delete_by_pk();
      if (dice < 8) return update_many();
      if (dice < 9) return delete_many();
      return select();
    });
  }

  // Versions SQL does not write: tombstones, documents that are not JSON,
  // and validity intervals other than [0, u64 max), which VALID AT picks
  // between.
  Step raw_put() {
    Step step{Step::Kind::Put, "table/t/" + pk(),
              coin(4) ? pick({"", "not json", "{\"n\":2"}) : document()};
    if (!coin(3)) {
      step.valid_from = rng_() % 20;
      step.valid_to = step.valid_from + 1 + rng_() % 30;
    }
    return step;
  }
};

using Execute = Result<SqlResult> (*)(engine::Database&, std::string_view);

Result<SqlResult> own_path(engine::Database& db, std::string_view sql) {
  return execute_sql(db, sql);
}

// Every version stored under any key, with its commit timestamp: each is
// the newest one as of its own timestamp.
std::set<std::tuple<std::string, std::uint64_t, std::string>> every_version(engine::Database& db) {
  std::set<std::tuple<std::string, std::uint64_t, std::string>> out;
  std::uint64_t newest = 0;
  const std::vector<engine::PrefixScanRow> latest = db.scan_prefix(key_view("")).value();
  for (const engine::PrefixScanRow& row : latest) newest = std::max(newest, row.commit_ts);
  for (std::uint64_t as_of = 0; as_of <= newest; ++as_of) {
    const std::vector<engine::PrefixScanRow> rows = db.scan_prefix(key_view(""), as_of).value();
    for (const engine::PrefixScanRow& row : rows) {
      out.emplace(std::string(row.key.begin(), row.key.end()), row.commit_ts,
                  std::string(row.value.begin(), row.value.end()));
    }
  }
  return out;
}

// Every file below `root` with its bytes, by path relative to it.
std::map<std::string, std::string> stored_files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[std::filesystem::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

struct Outcome {
  std::vector<std::string> lines;  // one per step, then the write counters
  std::set<std::tuple<std::string, std::uint64_t, std::string>> versions;
  std::map<std::string, std::string> files;
};

Outcome run_steps(const std::vector<Step>& steps, const std::string& path, const Config& config,
            Execute execute) {
  Outcome out;
  std::unique_ptr<engine::Database> held = open_test_db(path, config);
  if (!held) return out;
  for (const Step& step : steps) {
    out.lines.push_back(run_step(held, path, config, step, execute));
    if (!held) return out;
  }
  const engine::DatabaseStats stats = held->stats().value();
  out.lines.push_back("writes=" + std::to_string(stats.writes) + " flushes=" +
                      std::to_string(stats.flushes) + " compactions=" +
                      std::to_string(stats.compactions));
  out.versions = every_version(*held);
  held.reset();
  out.files = stored_files(path);
  return out;
}

struct WritePath {
  const char* name;
  Config config;
};

std::vector<WritePath> write_paths() {
  Config caller_thread;  // writes taken on the caller's thread; frequent flushes
  caller_thread.shard_count = 3;
  caller_thread.memtable_max_bytes = 8 * 1024;
  caller_thread.compaction_l0_threshold = 3;
  Config shard_thread = caller_thread;  // every write goes through its shard's thread
  shard_thread.group_commit_enabled = false;
  return {{"caller-thread writes", caller_thread}, {"shard-thread writes", shard_thread}};
}

TEST(UpdateDeleteDifferential, OwnPathGivesTheGeneralPathsResultsVersionsFilesAndCounters) {
  for (const WritePath& setup : write_paths()) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(setup.name) + ", seed " + std::to_string(seed));
      const std::vector<Step> steps = WorkloadMaker(seed).make(400);
      TestDir dir;
      const Outcome own = run_steps(steps, dir.path("own"), setup.config, own_path);
      const Outcome general =
          run_steps(steps, dir.path("general"), setup.config, reference::reference_execute_sql);
      ASSERT_EQ(own.lines.size(), general.lines.size());
      for (std::size_t i = 0; i < own.lines.size(); ++i) {
        ASSERT_EQ(own.lines[i], general.lines[i])
            << "line " << i << ": "
            << (i < steps.size() ? steps[i].text : std::string("(after the workload)"));
      }
      EXPECT_EQ(own.versions, general.versions);
      ASSERT_EQ(own.files.size(), general.files.size());
      for (const auto& [name, bytes] : own.files) {
        auto other = general.files.find(name);
        ASSERT_TRUE(other != general.files.end()) << name;
        EXPECT_TRUE(bytes == other->second) << name << " differs";
      }
    }
  }
}

}  // namespace
}  // namespace nimbrook::sql
