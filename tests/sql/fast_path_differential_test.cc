// A seeded random SQL workload run twice, once on the fast paths (staged
// writes found through their key index, document fields and canonical
// documents read without a DOM, facet records extended as they stand) and
// once on the plain reference implementations, each on a fresh database.
// Every statement result, every raw read, the whole stored key space and the
// storage counters must come out the same.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/database.h"
#include "sql/exec/executor.h"
#include "sql/exec/statements.h"
#include "sql_workload.h"
#include "test_dir.h"
#include "util/fast_path_switch.h"

namespace nimbrook::sql {
namespace {

using Step = WorkloadStep;

class WorkloadMaker {
 public:
  explicit WorkloadMaker(std::uint64_t seed) : rng_(seed) {}

  std::vector<Step> make(int steps) {
    std::vector<Step> out = {
        sql("CREATE TABLE docs (pk TEXT PRIMARY KEY)"),
        sql("CREATE FULLTEXT INDEX docs_text ON docs (doc)"),
        sql("CREATE VIEW one_doc AS SELECT doc FROM docs WHERE pk = 'k3'"),
        sql("CREATE TABLE plain (id TEXT PRIMARY KEY, a INT)"),
        sql("CREATE TIMESERIES TABLE m (id TEXT PRIMARY KEY, ts INT, temp REAL, hum INT) "
            "WITH (bucket_size = '1m')"),
    };
    for (int i = 0; i < steps; ++i) {
      const std::uint64_t dice = rng_() % 100;
      if (dice < 30) {
        out.push_back(sql(insert()));
      } else if (dice < 38) {
        out.push_back(sql(insert_point()));
      } else if (dice < 43) {
        out.push_back(sql(update()));
      } else if (dice < 46) {
        out.push_back(sql("DELETE FROM docs WHERE " + condition()));
      } else if (dice < 66) {
        out.push_back(sql(select()));
      } else if (dice < 80) {
        out.push_back(sql(transaction()));
      } else if (dice < 86) {
        out.push_back(raw_put());
      } else if (dice < 87) {
        out.push_back(sql(drop_and_recreate()));
      } else if (dice < 88) {
        out.push_back(Step{Step::Kind::Reopen, {}, {}});
      } else {
        out.push_back(Step{Step::Kind::Get, facet_key(), {}});
      }
    }
    return out;
  }

 private:
  static Step sql(std::string text) { return Step{Step::Kind::Sql, std::move(text), {}}; }
  std::string pick(const std::vector<std::string>& from) { return from[rng_() % from.size()]; }
  bool coin(int in) { return rng_() % static_cast<std::uint64_t>(in) == 0; }
  // Mostly plain keys; now and then one that is empty or not UTF-8, which a
  // posting list can hold only in a form its reader refuses.
  std::string pk() {
    if (coin(30)) return pick({"", "k\xff", "k\xc3"});
    return "k" + std::to_string(rng_() % 40);
  }
  std::string words() {
    const std::vector<std::string> vocabulary = {"alpha", "bravo", "charlie", "Running", "runner",
                                                 "d\\u00e9j\\u00e0", "\xc3\xa9t\xc3\xa9", "x1"};
    std::string out = pick(vocabulary);
    for (int n = static_cast<int>(rng_() % 3); n > 0; --n) out += " " + pick(vocabulary);
    return out;
  }

  std::string json_value(int depth) {
    switch (rng_() % (depth > 2 ? 4 : 6)) {
      case 0:
        return pick({"0", "-0", "3", "-7", "2.5", "1e2", "1E-7", "0.1", "18446744073709551615",
                     "18446744073709551616", "-9223372036854775809", "1e-400", "12345678901234567890",
                     "3.0", "1.5e300"});
      case 1:
        return "\"" + pick({"Lisbon", "Oslo", "Oslo\\u0000", "al\\\"pha", "\\u004fslo", "",
                            "a\\/b", "\\ud83d\\ude00", words()}) + "\"";
      case 2: return pick({"true", "false", "null"});
      case 3: return "\"" + words() + "\"";
      case 4: {
        std::string out = "[";
        for (int n = static_cast<int>(rng_() % 3), i = 0; i < n; ++i) {
          out += (i ? "," : "") + json_value(depth + 1);
        }
        return out + "]";
      }
      default: return object(depth + 1);
    }
  }
  std::string object(int depth) {
    std::string out = "{";
    const int n = static_cast<int>(rng_() % 5);
    for (int i = 0; i < n; ++i) {
      out += (i ? "," : "") + std::string(coin(5) ? " " : "") + "\"" +
             pick({"city", "n", "a", "b", "tags", "body", "x", "\\u0063ity", "\xc3\xa9"}) +
             "\":" + json_value(depth);
    }
    return out + (coin(6) ? "\n}" : "}");
  }
  std::string document() {
    if (coin(12)) {
      return pick({"[1,2]", "\"bare alpha\"", "7", "{\"n\":1e400}", "{", "null",
                   std::string("{\"n\":1}\0", 8)});
    }
    if (coin(40)) return std::string(129, '[') + std::string(129, ']');
    return object(0);
  }

  std::string insert() {
    return "INSERT INTO docs (pk, doc) VALUES ('" + pk() + "', '" + escape_sql_literal(document()) +
           "')";
  }
  std::string insert_point() {
    return "INSERT INTO m (id, ts, temp, hum) VALUES ('p" + std::to_string(rng_() % 30) + "', " +
           pick({"5", "59", "61", "-3", "12.9", "'60'", "1e300"}) + ", " +
           pick({"21.5", "0.1", "1e-7", "-0.0", "3", "'x'", "1e999"}) + ", " +
           pick({"40", "'n/a'", "0.25", "-1e999"}) +
           ")";
  }
  std::string update() {
    if (coin(2)) return "UPDATE docs SET n = n + 1, b = city WHERE " + condition();
    return "UPDATE docs SET doc = '" + escape_sql_literal(document()) + "' WHERE pk = '" + pk() + "'";
  }

  std::string condition() {
    const std::vector<std::string> atoms = {
        "city = 'Lisbon'", "n > 2", "n = 3", "n = 0", "doc.a.b = 1", "doc.a = '{\"b\":1}'",
        "x IS NULL", "tags = '[\"a\",\"b\"]'", "city LIKE 'O%'", "city IN ('Oslo', 'Lisbon')",
        "NOT (n < 1)", "CAST(n AS TEXT) = '3'", "CASE WHEN n > 1 THEN city END = 'Oslo'",
        "n BETWEEN -1 AND 5", "a = b", "body ILIKE '%ALPHA%'",
        "pk = '" + pk() + "'", "doc LIKE '%Oslo%'", "tags IS NOT NULL", "doc.tags = '[]'",
        "n = 18446744073709551615", "n = -0.0", "city = 'Oslo\\u0000'", "b = 'Oslo'"};
    std::string out = pick(atoms);
    if (coin(3)) out += pick({" AND ", " OR "}) + pick(atoms);
    return out;
  }
  std::string select() {
    const std::string items = pick({"*", "pk, doc", "doc", "count(*)", "pk, city, n",
                                    "doc.a.b AS ab, tags", "n + 1, city", "doc.a", "x, b, body",
                                    "pk, doc.body.city, doc.a.b", "*, n AS pk"});
    std::string out = "SELECT " + items + " FROM " + (coin(5) ? "one_doc" : "docs");
    if (coin(6)) {
      out += " WHERE MATCH(doc, '" + escape_sql_literal(words()) + "')";
      if (coin(2)) out += " AND " + condition();
    } else if (!coin(4)) {
      out += " WHERE " + condition();
    }
    if (coin(3)) out += " ORDER BY " + pick({"n", "city DESC", "doc.a.b", "pk DESC"});
    if (coin(4)) out += " LIMIT " + std::to_string(rng_() % 5);
    if (coin(8)) out += " AS OF " + std::to_string(rng_() % 200);
    return out;
  }
  std::string transaction() {
    return random_transaction(rng_, [this](std::uint64_t dice) {
      if (dice < 4) return insert();
      if (dice < 5) return insert_point();
      if (dice < 6) return update();
      if (dice < 7) return "DELETE FROM docs WHERE " + condition();
      return select();
    });
  }

  // A table dropped (with its facet records) and made again, at once or
  // inside a transaction.
  std::string drop_and_recreate() {
    if (coin(2)) {
      return std::string(coin(2) ? "BEGIN; " : "") +
             "DROP TABLE docs; CREATE TABLE docs (pk TEXT PRIMARY KEY); " +
             (coin(2) ? "CREATE FULLTEXT INDEX docs_text ON docs (doc); " : "") + insert() +
             (coin(3) ? "" : "; COMMIT");
    }
    return "DROP TABLE m; CREATE TIMESERIES TABLE m (id TEXT PRIMARY KEY, ts INT, temp REAL, "
           "hum INT) WITH (bucket_size = '1m')";
  }

  std::string facet_key() {
    if (coin(2)) return "__fts/docs/" + pick({"alpha", "bravo", "charli", "runner", "runn"});
    return "__ts/m/temp/" + pick({"0000000000000000", "0000000000000001"});
  }
  // Raw writes the SQL layer must cope with: documents that are not JSON or
  // that the scanner leaves to the reader, and facet records in forms their
  // encoders never write.
  Step raw_put() {
    if (coin(2)) {
      return Step{Step::Kind::Put, "table/docs/" + pk(),
                  pick({"not json alpha", std::string("{\"city\":\"Oslo\"}\0junk", 19), "\xff\xfe",
                        std::string("[1,2]\0{", 7), std::string("{\"n\":3,\"city\":\"Oslo\"}\0", 22),
                        "{\"city\":\"Oslo\"", "{\"n\":1e-400,\"city\":\"Oslo\"}", "",
                        std::string(130, '{')})};
    }
    const std::string key = facet_key();
    if (key.starts_with("__fts")) {
      return Step{Step::Kind::Put, key,
                  pick({"[ \"k1\" ]", "[\"k\\u0031\"]", "[\"k2\",\"k3\"]", "[1]", "garbage", ""})};
    }
    return Step{Step::Kind::Put, key,
                pick({R"({"points":[{"timestamp":1,"value":2}]})",
                      R"({"points":[{"timestamp":1,"value":2.0}]})", R"([[[3,4.5]]])",
                      R"({"points":[{"timestamp":-1,"value":2.0}]})", ""})};
  }

  std::mt19937_64 rng_;
};

// Runs the workload on a fresh database; one line per step, then the
// stored key space and the counters.
std::vector<std::string> run(const std::vector<Step>& steps, const std::string& path) {
  Config config;
  config.shard_count = 3;
  config.memtable_max_bytes = 64 * 1024;  // flushes and compactions happen too
  auto opened = engine::Database::open(path, config);
  EXPECT_TRUE(opened.has_value());
  if (!opened) return {};
  std::unique_ptr<engine::Database> held = std::move(*opened);
  std::vector<std::string> out;
  for (const Step& step : steps) {
    out.push_back(run_step(held, path, config, step, [](engine::Database& db, std::string_view text) {
      return execute_sql(db, text);
    }));
    if (!held) return out;
  }
  engine::Database& db = *held;
  auto all = db.scan_prefix(key_view(""));
  EXPECT_TRUE(all.has_value());
  for (const engine::PrefixScanRow& row : all.value_or(std::vector<engine::PrefixScanRow>{})) {
    out.push_back("stored " + std::string(row.key.begin(), row.key.end()) + " " +
                  std::to_string(row.commit_ts) + " " +
                  std::string(row.value.begin(), row.value.end()));
  }
  auto stats = db.stats();
  EXPECT_TRUE(stats.has_value());
  if (stats) {
    out.push_back("stats writes=" + std::to_string(stats->writes) + " reads=" +
                  std::to_string(stats->reads) + " flushes=" + std::to_string(stats->flushes) +
                  " bloom_negatives=" + std::to_string(stats->bloom_negatives));
  }
  return out;
}

TEST(FastPathDifferential, SeededWorkloadsGiveTheReferenceResultsBytesAndCounters) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const std::vector<Step> steps = WorkloadMaker(seed).make(500);
    TestDir dir;
    const std::vector<std::string> fast = run(steps, dir.path("fast"));
    std::vector<std::string> reference;
    {
      util::ScopedReferencePaths plain;
      reference = run(steps, dir.path("reference"));
    }
    ASSERT_EQ(fast.size(), reference.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
      ASSERT_EQ(fast[i], reference[i])
          << "seed " << seed << ", line " << i << ": "
          << (i < steps.size() ? steps[i].text : std::string("(after the workload)"));
    }
  }
}

}  // namespace
}  // namespace nimbrook::sql
