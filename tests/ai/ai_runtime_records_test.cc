// The records the insight runtime stores for committed puts, checked byte for
// byte after the database has closed (which writes back everything
// announced) and reopened without the runtime. The record clock is fixed at
// 1700000000000 ms (minute 28333333), so cluster ids are known.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/ai_runtime.h"
#include "engine/database.h"
#include "ledger/ai_records.h"
#include "test_dir.h"

namespace nimbrook::ai {
namespace {

using engine::Bytes;
using engine::Database;

// The clock every runtime opened by open_with_runtime reads, and the same number written as a
// literal for generated_at_ms in insight_json and correlation_json; changing one without the other
// breaks every comparison.
constexpr std::uint64_t kRecordClockMs = 1700000000000;
// Passed as valid_to so a change, and the records copied from it, has no upper validity bound, and
// plain reads after the reopen find them.
constexpr std::uint64_t kForever = UINT64_MAX;

// Copies the characters byte for byte with no terminator added, so values such as the lone high
// byte in the invalid-utf8 case reach the database unchanged.
Bytes record_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Three shards so records are spread over more than one shard. The batch cap and window stay at
// the Config defaults, so these tests depend on the close writing back a batch still being
// gathered, not on a batch filling up.
Config runtime_config() {
  Config c;
  c.shard_count = 3;
  c.ai_runtime_enabled = true;
  return c;
}

// The stats pointer is moved into the starter, so a caller that wants to read the counters later
// passes a copy and keeps its own; the validity test passes nullptr and reads none.
std::unique_ptr<Database> open_with_runtime(const std::string& path,
                                            std::shared_ptr<SharedAiRuntimeStats> stats) {
  auto db = Database::open(path, runtime_config(),
                           ai_runtime_starter({std::move(stats), [] { return kRecordClockMs; }}));
  // On a failed open this prints the error text, so the cause shows in the test output.
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

// Keeps the shard count of runtime_config but turns the runtime off, so reads after the reopen
// cannot cause new insight records and show only what the earlier run wrote back.
std::unique_ptr<Database> open_plain(const std::string& path) {
  Config c = runtime_config();
  c.ai_runtime_enabled = false;
  return Database::open(path, c).value();
}

// Returns nullopt when the key holds nothing, otherwise the value as text, so a missing record and
// a record with other content both fail the EXPECT_EQ against the expected JSON.
std::optional<std::string> stored_record(Database& db, std::string_view key) {
  auto value = db.get(record_bytes(key)).value();
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

// What one change must produce; the texts are JSON fragments as stored.
struct Expected {
  std::string summary;  // a JSON string
  std::string tags;     // a JSON array
  std::string risk;     // the stored number text
  // Placed between quotes by insight_json, so it must need no JSON escaping.
  std::string hint;
  std::string signals;  // a JSON array
  std::string factors;  // a JSON array
  // Also quoted by insight_json. It is kPolicy except where a tag chose the hint: the release and
  // connectivity cases name that tag instead.
  std::string basis;
  // The clock minute, a level word and a hex part. Here 0.44999999999999996 gives normal, 0.55 to
  // 0.7 give elevated and 1.0 gives critical. Cases with the same tags and level share an id. It
  // is also part of the correlation storage key, so a wrong id makes that lookup miss.
  std::string cluster;
};

struct Case {
  std::string key;
  std::string value;
  Expected want;
};

// The hint for general, backpressure and capacity cases, and for operational-error alone while
// risk stays at 0.4.
constexpr std::string_view kLowHint = "No urgent action; monitor trend and aggregate related keys.";
// Operational-error cases get this instead of kLowHint once keywords lift risk to 0.55 or 0.65.
constexpr std::string_view kHighHint =
    "Inspect recent writes for this key and compare with AS OF timeline deltas.";
// Chosen whenever the performance tag is present, even next to operational-error, as in log/1.
constexpr std::string_view kPerfHint =
    "Run .stats and benchmark mode, then inspect compaction and bloom miss rates.";
// Chosen whenever security is tagged, even over payments-risk in text/clamp.
constexpr std::string_view kSecurityHint =
    "Correlate with auth/token events and inspect temporal history via AS OF snapshots.";
constexpr std::string_view kPolicy = "default hint policy";
constexpr std::string_view kGeneral = R"(["general-observation"])";
constexpr std::string_view kBase = R"(["base-risk"])";
constexpr std::string_view kOpError = R"(["operational-error"])";
// Base risk 0.15 plus 0.25 for the operational-error tag gives the 0.4 these cases expect. The
// same cases give security +0.3 and payments-risk +0.25. The degraded/outage keyword adds 0.15,
// the retry+failed pair 0.1, and long-payload 0.1.
constexpr std::string_view kBaseOpError = R"(["base-risk","operational-error tag"])";
constexpr std::string_view kGeneralCluster = "0028333333-normal-a61c136ccceba20c";
constexpr std::string_view kOpErrorCluster = "0028333333-normal-697b50d8a860c310";

// Adds quotes without escaping, so it is only used on x's, a's and brackets.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The expectation for a change that matched no keyword. Only long payloads change risk (0.25) and
// factors.
Expected general(std::string summary_json, std::string risk = "0.15",
                 std::string factors = std::string(kBase)) {
  return {std::move(summary_json), std::string(kGeneral), std::move(risk), std::string(kLowHint),
          "[]", std::move(factors), std::string(kPolicy), std::string(kGeneralCluster)};
}

// The length cases pin the summary cut: 220 bytes are kept whole, and 221 or more keep 220 bytes
// plus "...". Risk only rises from 241 bytes, so 240 is cut but still 0.15.
std::vector<Case> record_cases() {
  const std::string long_241(241, 'x');
  const std::string long_240(240, 'x');
  // The summary expected for any run of more than 220 x's.
  const std::string cut_220 = quoted(std::string(220, 'x') + "...");
  // A two-byte character at bytes 219 and 220 does not fit whole.
  const std::string straddling = std::string(219, 'a') + "\xc3\xa9" + "b";
  // Refused by the JSON reader's nesting limit, so analysed as raw text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The JSON cases show the summary form: key=value pairs sorted by key, nested keys joined as
  // a=b=1, one pair per array element, -0 written as -0.0, and scalars or empty containers kept as
  // their text.
  return {
      {"table/orders/1", R"({"status":"payment failed","amount":12})",
       {R"("amount=12 status=payment failed")", std::string(kOpError), "0.4", std::string(kLowHint),
        "[]", std::string(kBaseOpError), std::string(kPolicy), std::string(kOpErrorCluster)}},
      {"log/1", R"({"msg":"db timeout","level":"ERROR"})",
       {R"("level=ERROR msg=db timeout")", R"(["operational-error","performance"])", "0.4",
        std::string(kPerfHint), "[]", std::string(kBaseOpError), std::string(kPolicy),
        "0028333333-normal-d2dca010142b9b29"}},
      {"log/2", R"({"error_count":0})",
       {R"("error_count=0")", std::string(kOpError), "0.4", std::string(kLowHint), "[]",
        std::string(kBaseOpError), std::string(kPolicy), std::string(kOpErrorCluster)}},
      {"json/null", "null", general(R"("null")")},
      {"json/array", "[]", general(R"("[]")")},
      {"json/object", "{}", general(R"("{}")")},
      {"json/nested", R"({"x":[1,2],"a":{"b":1},"t":true,"f":1.5,"z":null,"n":-0})",
       general(R"("a=b=1 f=1.5 n=-0.0 t=true x=1 x=2")")},
      {"json/string", R"("Timeout")",
       {R"("Timeout")", R"(["performance"])", "0.15", std::string(kPerfHint), "[]",
        std::string(kBase), std::string(kPolicy), "0028333333-normal-f0986de350d02af0"}},
      {"text/spaces", "   ", general(R"("no summary")")},
      {"text/login", "LOGIN Failed",
       {R"("LOGIN Failed")", R"(["operational-error","security"])", "0.7",
        std::string(kSecurityHint), "[]",
        R"(["base-risk","operational-error tag","security tag"])", std::string(kPolicy),
        "0028333333-elevated-ea91a2f05f085aed"}},
      {"text/deploy", "deploy ok",
       {R"("deploy ok")", R"(["general-observation","release-signal"])", "0.15",
        "Compare pre/post-release timelines and isolate key regressions via AS OF snapshots.",
        R"(["release keyword"])", std::string(kBase), "release-signal tag present",
        "0028333333-normal-d1542d5133e4ca5c"}},
      {"text/retry", "retry failed, outage",
       {R"("retry failed, outage")", std::string(kOpError), "0.65", std::string(kHighHint), "[]",
        R"(["base-risk","operational-error tag","degraded/outage keyword","retry+failed pair"])",
        std::string(kPolicy), "0028333333-elevated-58fcdcdfa998e6f4"}},
      {"text/degraded", "error: degraded",
       {R"("error: degraded")", std::string(kOpError), "0.55", std::string(kHighHint), "[]",
        R"(["base-risk","operational-error tag","degraded/outage keyword"])",
        std::string(kPolicy), "0028333333-elevated-58fcdcdfa998e6f4"}},
      // 0.15 + 0.3 lands just below the elevated bound.
      {"text/token", "token expired",
       {R"("token expired")", R"(["security"])", "0.44999999999999996",
        std::string(kSecurityHint), "[]", R"(["base-risk","security tag"])", std::string(kPolicy),
        "0028333333-normal-7cbe4643fa673c68"}},
      // A keyword counts inside a longer word: "reset" in "preset".
      {"text/preset", "preset",
       {R"("preset")", R"(["connectivity","general-observation"])", "0.15",
        "Inspect upstream connectivity, retry bursts, and shard health before escalating.",
        R"(["connectivity keyword"])", std::string(kBase), "connectivity tag present",
        "0028333333-normal-2e367bda154636c6"}},
      {"text/queue", "queue backlog",
       {R"("queue backlog")", R"(["backpressure","general-observation"])", "0.15",
        std::string(kLowHint), R"(["backpressure keyword"])", std::string(kBase),
        std::string(kPolicy), "0028333333-normal-94fd3137e4465620"}},
      {"text/refund", "refund",
       {R"("refund")", R"(["payments-risk"])", "0.4",
        "Use VALID AT and change-feed replay to audit transaction state transitions.", "[]",
        R"(["base-risk","payments-risk tag"])", std::string(kPolicy),
        "0028333333-normal-65532e15776d6187"}},
      {"text/cpu", "cpu",
       {R"("cpu")", R"(["capacity-signal"])", "0.15", std::string(kLowHint), "[]",
        std::string(kBase), std::string(kPolicy), "0028333333-normal-d6fda6e7432f0183"}},
      // 0.95 after the tags, 1.2 after the keywords: clamped to 1.
      {"text/clamp", "error refund login outage retry failed",
       {R"("error refund login outage retry failed")",
        R"(["operational-error","payments-risk","security"])", "1.0", std::string(kSecurityHint),
        "[]",
        R"(["base-risk","operational-error tag","payments-risk tag","security tag","degraded/outage keyword","retry+failed pair"])",
        std::string(kPolicy), "0028333333-critical-5f342b6aa019b58b"}},
      {"text/invalid-utf8", "\xff failed",
       {"\"\xef\xbf\xbd failed\"", std::string(kOpError), "0.4", std::string(kLowHint), "[]",
        std::string(kBaseOpError), std::string(kPolicy), std::string(kOpErrorCluster)}},
      {"text/escapes", "say \"hi\"\n\t", general(R"("say \"hi\"\n\t")")},
      {"text/220", std::string(220, 'x'), general(quoted(std::string(220, 'x')))},
      {"text/221", std::string(221, 'x'), general(cut_220)},
      {"text/240", long_240, general(cut_220)},
      {"text/241", long_241, general(cut_220, "0.25", R"(["base-risk","long-payload"])")},
      {"text/straddling", straddling, general(quoted(std::string(219, 'a') + "..."))},
      {"text/deep", deep,
       general(quoted(std::string(220, '[') + "..."), "0.25", R"(["base-risk","long-payload"])")},
  };
}

// The exact stored text, field by field in order. The insight id is the hex key, a slash and the
// commit timestamp. Risk, summary, tags, signals and factors go in raw; hint and basis go inside
// quotes.
std::string insight_json(const Case& c, std::uint64_t ts) {
  const std::string hex = hex_encode(c.key);
  const std::string id = hex + "/" + std::to_string(ts);
  const Expected& w = c.want;
  return R"({"insight_id":")" + id + R"(","source_key_hex":")" + hex +
         R"(","source_commit_ts":)" + std::to_string(ts) + R"(,"cluster_id":")" + w.cluster +
         R"(","summary":)" + w.summary + R"(,"tags":)" + w.tags + R"(,"risk_score":)" + w.risk +
         R"(,"troubleshooting_hint":")" + w.hint + R"(","provenance":{"matched_signals":)" +
         w.signals + R"(,"risk_factors":)" + w.factors + R"(,"hint_basis":")" + w.basis +
         R"("},"model_id":"core-ai","generated_at_ms":1700000000000})";
}

// A subset of the insight's fields in a different order, with the cluster first and the same
// insight id.
std::string correlation_json(const Case& c, std::uint64_t ts) {
  const std::string hex = hex_encode(c.key);
  const Expected& w = c.want;
  return R"({"cluster_id":")" + w.cluster + R"(","insight_id":")" + hex + "/" +
         std::to_string(ts) + R"(","source_key_hex":")" + hex + R"(","source_commit_ts":)" +
         std::to_string(ts) + R"(,"risk_score":)" + w.risk + R"(,"tags":)" + w.tags +
         R"(,"summary":)" + w.summary + R"(,"generated_at_ms":1700000000000})";
}

// Points into the string without copying, so it is only used within one full expression; a
// temporary made from a literal lives until that expression ends.
std::span<const std::uint8_t> key_bytes(const std::string& key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

TEST(AiRuntimeRecords, EveryPutGetsItsInsightAndCorrelationRecordsByteForByte) {
  TestDir dir;
  const std::vector<Case> all = record_cases();
  // Kept in the same order as all, because the record keys need the commit timestamp the database
  // assigned to each put.
  std::vector<std::uint64_t> stamps;
  auto stats = std::make_shared<SharedAiRuntimeStats>();
  {
    auto db = open_with_runtime(dir.path("db"), stats);
    for (const Case& c : all) stamps.push_back(db->put(record_bytes(c.key), record_bytes(c.value), 0, kForever).value());
  }
  auto db = open_plain(dir.path("db"));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(stored_record(*db, insight_storage_key(key_bytes(c.key), stamps[i])),
              insight_json(c, stamps[i]));
    // This lookup uses the expected cluster id, so a wrong id shows as nullopt rather than as
    // different text.
    EXPECT_EQ(stored_record(*db, correlation_storage_key(c.want.cluster, stamps[i], key_bytes(c.key))),
              correlation_json(c, stamps[i]));
  }
  // Each case is one event with a non-empty value on a non-internal key, so all three counts must
  // equal the number of cases.
  const AiRuntimeStats s = stats->snapshot();
  EXPECT_EQ(s.events_seen, all.size());
  EXPECT_EQ(s.insights_written, all.size());
  EXPECT_EQ(s.failures, 0u);
}

TEST(AiRuntimeRecords, ChangesToAiKeysAndEmptyValuesAreCountedAndProduceNothing) {
  TestDir dir;
  auto stats = std::make_shared<SharedAiRuntimeStats>();
  std::uint64_t internal_ts, empty_ts;
  {
    auto db = open_with_runtime(dir.path("db"), stats);
    internal_ts = db->put(record_bytes("__ai/x"), record_bytes("error"), 0, kForever).value();
    empty_ts = db->put(record_bytes("k"), Bytes{}, 0, kForever).value();
    // Four bytes are not the AI prefix: analysed like any key.
    db->put(record_bytes("__ai"), record_bytes("error"), 0, kForever).value();
  }
  auto db = open_plain(dir.path("db"));
  EXPECT_EQ(stored_record(*db, insight_storage_key(key_bytes("__ai/x"), internal_ts)), std::nullopt);
  EXPECT_EQ(stored_record(*db, insight_storage_key(key_bytes("k"), empty_ts)), std::nullopt);
  // The single record under each prefix is from the "__ai" put. An events_seen of 3 also shows
  // that the runtime's own two records are never seen as changes.
  EXPECT_EQ(db->scan_prefix(record_bytes("__ai/insight/")).value().size(), 1u);
  EXPECT_EQ(db->scan_prefix(record_bytes("__ai/correlation/")).value().size(), 1u);
  EXPECT_EQ(stats->snapshot(), (AiRuntimeStats{.events_seen = 3,
                                               .insights_written = 1,
                                               .skipped_internal = 1,
                                               .skipped_empty = 1,
                                               .failures = 0}));
}

// With validity 100 to 200, the records hold at 100 and 199 but not at 99 or 200. They take their
// change's range with the upper end excluded.
TEST(AiRuntimeRecords, RecordsAreValidExactlyWhenTheirChangeIs) {
  TestDir dir;
  std::uint64_t ts;
  {
    auto db = open_with_runtime(dir.path("db"), nullptr);
    ts = db->put(record_bytes("k"), record_bytes("login"), 100, 200).value();
  }
  auto db = open_plain(dir.path("db"));
  const std::string key = insight_storage_key(key_bytes("k"), ts);
  EXPECT_TRUE(db->get(record_bytes(key), std::nullopt, 100).value().has_value());
  EXPECT_TRUE(db->get(record_bytes(key), std::nullopt, 199).value().has_value());
  EXPECT_FALSE(db->get(record_bytes(key), std::nullopt, 99).value().has_value());
  EXPECT_FALSE(db->get(record_bytes(key), std::nullopt, 200).value().has_value());
  // The correlation record follows the same range: one row at 150, none at 250.
  auto rows = db->scan_prefix(record_bytes("__ai/correlation/"), std::nullopt, 150).value();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(db->scan_prefix(record_bytes("__ai/correlation/"), std::nullopt, 250).value().empty());
}

}  // namespace
}  // namespace nimbrook::ai
