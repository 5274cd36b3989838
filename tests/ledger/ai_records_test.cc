/*
 * Checks how AI insight and correlation records are named, graded and stored. Source keys are
 * hex-encoded and joined with timestamps into ids and storage keys, a risk score selects a
 * severity word, and minute, severity and tags hash into a cluster id. An insight, or the
 * correlation reference copied from it, is written as compact JSON in a fixed member order and
 * must read back equal. The reader tests feed stored texts, in object or positional array form, to
 * `read_ai_insight` and `read_ai_correlation_ref`, expecting either the decoded record or a
 * Json-kind error.
 */
#include "ledger/ai_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hasher.h"

namespace nimbrook::ai {
namespace {

std::span<const std::uint8_t> record_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The largest timestamp has 20 decimal digits, the width storage keys pad to, so it is the one
// case that gets no padding.
constexpr std::uint64_t kMaxTs = std::numeric_limits<std::uint64_t>::max();

TEST(AiRecords, HexEncodeWritesTwoLowercaseDigitsPerByte) {
  EXPECT_EQ(hex_encode(std::string_view("k1")), "6b31");
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  const std::vector<std::uint8_t> raw = {0x00, 0xff, 0x0f, 0xa0};
  EXPECT_EQ(hex_encode(raw), "00ff0fa0");
}

TEST(AiRecords, InsightIdsAndKeysPadOnlyTheStorageKeyTimestamp) {
  struct Row {
    std::string_view key;
    std::uint64_t ts;
    std::string id;
    std::string storage_key;
  };
  // The id joins the hex key and the plain decimal timestamp with "/", while the storage key
  // prefixes "__ai/insight/" and zero-pads the timestamp to 20 digits; an empty key leaves nothing
  // before the slash, giving "/0" and a double slash.
  const Row rows[] = {
      {"k1", 7, "6b31/7", "__ai/insight/6b31/00000000000000000007"},
      {"table/orders/1", 42, "7461626c652f6f72646572732f31/42",
       "__ai/insight/7461626c652f6f72646572732f31/00000000000000000042"},
      {"", 0, "/0", "__ai/insight//00000000000000000000"},
      {"k1", kMaxTs, "6b31/18446744073709551615", "__ai/insight/6b31/18446744073709551615"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(insight_id(record_bytes(row.key), row.ts), row.id);
    EXPECT_EQ(insight_storage_key(record_bytes(row.key), row.ts), row.storage_key);
  }
}

TEST(AiRecords, CorrelationKeyNamesClusterPaddedTimestampAndHexKey) {
  // The key is "__ai/correlation/" followed by the cluster id, the timestamp padded to 20 digits
  // and the hex source key, each after a slash; an empty source key still leaves the trailing
  // slash.
  EXPECT_EQ(correlation_storage_key("0028333333-normal-697b50d8a860c310", 42,
                                    record_bytes("table/orders/1")),
            "__ai/correlation/0028333333-normal-697b50d8a860c310/00000000000000000042/"
            "7461626c652f6f72646572732f31");
  EXPECT_EQ(correlation_storage_key("c", 0, record_bytes("")), "__ai/correlation/c/00000000000000000000/");
}

TEST(AiRecords, SeverityBoundsAreInclusive) {
  struct Row {
    double risk;
    std::string_view word;
  };
  // Each bound belongs to the higher word: below 0.45 is "normal", from 0.45 up to but not
  // including 0.75 is "elevated", and 0.75 and above is "critical"; 0.15 + 0.3 sums to just under
  // 0.45 and so stays normal.
  const Row rows[] = {
      {0.0, "normal"},      {0.15 + 0.3, "normal"},  // 0.44999999999999996
      {0.45, "elevated"},   {0.7499999999999999, "elevated"},
      {0.75, "critical"},   {1.0, "critical"},
  };
  for (const Row& row : rows) EXPECT_EQ(severity_word(row.risk), row.word) << row.risk;
}

TEST(AiRecords, ClusterIdJoinsMinuteSeverityAndTagHash) {
  const FnvMixHasher hasher;
  const std::vector<std::string> one_tag = {"operational-error"};
  // 1700000000000 ms divided by 60000 is 28333333.33, floored to minute 28333333 and zero-padded
  // to ten digits; a risk of 0.4 is "normal"; the last part is the hasher's value as 16 hex
  // digits.
  EXPECT_EQ(cluster_id(1700000000000, 0.4, one_tag, hasher), "0028333333-normal-697b50d8a860c310");

  // Several tags are joined by commas; the minute is zero-padded, the hash
  // zero-padded to 16 digits.
  const std::vector<std::string> two_tags = {"performance", "security"};
  // The hashed text is the unpadded minute, the severity word and the comma-joined tags, separated
  // by "|", so the test derives the expected hash instead of fixing one.
  const std::uint64_t h = fnv_mix_hash64(record_bytes("1|critical|performance,security"));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  // 60000 + 59999 = 119999 ms floors to minute 1, so the last millisecond of a minute stays in it,
  // and a risk of 0.9 is critical.
  EXPECT_EQ(cluster_id(60000 + 59999, 0.9, two_tags, hasher),
            std::string("0000000001-critical-") + hex);
}

// Its id, hex key and cluster id are what the naming functions give for key "table/orders/1" at
// timestamp 42 and for the cluster case above.
AiInsight example_insight() {
  AiInsight in;
  in.insight_id = "7461626c652f6f72646572732f31/42";
  in.source_key_hex = "7461626c652f6f72646572732f31";
  in.source_commit_ts = 42;
  in.cluster_id = "0028333333-normal-697b50d8a860c310";
  in.summary = "amount=12 status=\"payment failed\"\n";
  in.tags = {"operational-error"};
  in.risk_score = 0.15 + 0.25;
  in.troubleshooting_hint = "No urgent action; monitor trend and aggregate related keys.";
  // Matched signals, risk factors and hint basis, in that order; the signals are left empty so the
  // writer must produce an empty array.
  in.provenance = {{}, {"base-risk", "operational-error tag"}, "default hint policy"};
  in.model_id = "core-ai";
  in.generated_at_ms = 1700000000000;
  return in;
}

TEST(AiRecords, InsightJsonIsCompactInFieldOrder) {
  // Members appear in declaration order with no spaces, and the quote and newline in the summary
  // are escaped.
  EXPECT_EQ(to_json(example_insight()),
            R"({"insight_id":"7461626c652f6f72646572732f31/42",)"
            R"("source_key_hex":"7461626c652f6f72646572732f31","source_commit_ts":42,)"
            R"("cluster_id":"0028333333-normal-697b50d8a860c310",)"
            R"("summary":"amount=12 status=\"payment failed\"\n","tags":["operational-error"],)"
            R"("risk_score":0.4,)"
            R"("troubleshooting_hint":"No urgent action; monitor trend and aggregate related keys.",)"
            R"("provenance":{"matched_signals":[],"risk_factors":["base-risk","operational-error tag"],)"
            R"("hint_basis":"default hint policy"},"model_id":"core-ai","generated_at_ms":1700000000000})");
}

TEST(AiRecords, CorrelationJsonCopiesTheInsightFieldsInItsOwnOrder) {
  AiInsight in = example_insight();
  in.risk_score = 1.0;
  // `of` copies eight of the insight's fields and writes them in its own order, leaving out the
  // hint, the provenance and the model id; a whole-number score keeps its ".0".
  EXPECT_EQ(to_json(AiCorrelationRef::of(in)),
            R"({"cluster_id":"0028333333-normal-697b50d8a860c310",)"
            R"("insight_id":"7461626c652f6f72646572732f31/42",)"
            R"("source_key_hex":"7461626c652f6f72646572732f31","source_commit_ts":42,)"
            R"("risk_score":1.0,"tags":["operational-error"],)"
            R"("summary":"amount=12 status=\"payment failed\"\n","generated_at_ms":1700000000000})");
}

TEST(AiRecords, WrittenRecordsReadBackEqual) {
  AiInsight in = example_insight();
  in.provenance.matched_signals = {"release keyword"};
  // This score needs 16 significant digits to name its double, so the writer must emit enough
  // digits for it to read back identical.
  in.risk_score = 0.6499999999999999;
  in.summary = "caf\xc3\xa9 \x01";
  EXPECT_EQ(read_ai_insight(record_bytes(to_json(in))).value(), in);
  const AiCorrelationRef ref = AiCorrelationRef::of(in);
  EXPECT_EQ(read_ai_correlation_ref(record_bytes(to_json(ref))).value(), ref);
}

// The fields of the example insight, as JSON member texts, in field order.
const std::vector<std::string> kInsightMembers = {
    R"("insight_id":"i")",  R"("source_key_hex":"6b31")",
    R"("source_commit_ts":7)", R"("cluster_id":"c")",
    R"("summary":"s")",     R"("tags":["a","b"])",
    R"("risk_score":0.5)",  R"("troubleshooting_hint":"h")",
    R"("provenance":{"matched_signals":["m"],"risk_factors":["r"],"hint_basis":"b"})",
    R"("model_id":"core-ai")", R"("generated_at_ms":9)"};

// An insight object with member `skip` left out and `extra` appended.
std::string insight_object(int skip = -1, const std::string& extra = "") {
  std::string out = "{";
  for (int i = 0; i < static_cast<int>(kInsightMembers.size()); ++i) {
    if (i == skip) continue;
    // The size exceeds 1 only after a member has been written, so skipping member 0 leaves no
    // leading comma.
    if (out.size() > 1) out += ",";
    out += kInsightMembers[i];
  }
  // Appended members follow all the others, so a row can replace a skipped member with a
  // differently typed one or repeat one.
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

AiInsight full_insight() {
  AiInsight in;
  in.insight_id = "i";
  in.source_key_hex = "6b31";
  in.source_commit_ts = 7;
  in.cluster_id = "c";
  in.summary = "s";
  in.tags = {"a", "b"};
  in.risk_score = 0.5;
  in.troubleshooting_hint = "h";
  in.provenance = {{"m"}, {"r"}, "b"};
  in.model_id = "core-ai";
  in.generated_at_ms = 9;
  return in;
}

TEST(AiRecords, InsightReaderAcceptsOptionalFieldsAndRejectsMissingOrMistypedOnes) {
  AiInsight without_optional = full_insight();
  // Absent insight_id, cluster_id and provenance read back as empty values, so the expectation
  // clears exactly these fields.
  without_optional.insight_id.clear();
  without_optional.cluster_id.clear();
  without_optional.provenance = {};
  AiInsight short_provenance = full_insight();
  // A positional provenance array holding only its first element leaves the risk factors empty and
  // the hint basis as an empty string.
  short_provenance.provenance = {{"m"}, {}, ""};
  AiInsight integer_risk = full_insight();
  integer_risk.risk_score = 1.0;

  // The positional form lists all eleven members in field order, with provenance as a
  // three-element array; rows close it with "]" or add a twelfth element.
  const std::string arr =
      R"(["i","6b31",7,"c","s",["a","b"],0.5,"h",[["m"],["r"],"b"],"core-ai",9)";
  struct Row {
    const char* name;
    std::string stored;
    std::optional<AiInsight> expected;  // nullopt: rejected
  };
  // Unknown keys are skipped whatever their value, even when repeated, but a known key given twice
  // rejects the record; timestamps must be non-negative integer literals within 64 bits, so -1,
  // 7.0, 2^64 and "7" all fail.
  const Row rows[] = {
      {"full object", insight_object(), full_insight()},
      {"optional fields absent",
       R"({"source_key_hex":"6b31","source_commit_ts":7,"summary":"s","tags":["a","b"],)"
       R"("risk_score":0.5,"troubleshooting_hint":"h","model_id":"core-ai","generated_at_ms":9})",
       without_optional},
      {"unknown keys skipped, even repeated",
       insight_object(-1, R"("extra":{"x":[1,2]},"extra":null)"), full_insight()},
      {"array form", arr + "]", full_insight()},
      {"provenance array stopping early",
       R"(["i","6b31",7,"c","s",["a","b"],0.5,"h",[["m"]],"core-ai",9])", short_provenance},
      {"integer risk score", insight_object(6, R"("risk_score":1)"), integer_risk},
      {"tags absent", insight_object(5), std::nullopt},
      {"source_key_hex absent", insight_object(1), std::nullopt},
      {"generated_at_ms absent", insight_object(10), std::nullopt},
      {"known field twice", insight_object(-1, R"("summary":"again")"), std::nullopt},
      {"array of 10", R"(["i","6b31",7,"c","s",["a","b"],0.5,"h",[],"core-ai"])", std::nullopt},
      {"array of 12", arr + ",1]", std::nullopt},
      {"negative timestamp", insight_object(2, R"("source_commit_ts":-1)"), std::nullopt},
      {"fractional timestamp", insight_object(2, R"("source_commit_ts":7.0)"), std::nullopt},
      {"timestamp past u64", insight_object(10, R"("generated_at_ms":18446744073709551616)"),
       std::nullopt},
      {"timestamp as text", insight_object(2, R"("source_commit_ts":"7")"), std::nullopt},
      {"risk as text", insight_object(6, R"("risk_score":"0.5")"), std::nullopt},
      {"risk null", insight_object(6, R"("risk_score":null)"), std::nullopt},
      {"tag not a string", insight_object(5, R"("tags":["a",1])"), std::nullopt},
      {"provenance not a record", insight_object(8, R"("provenance":"x")"), std::nullopt},
      {"not JSON", "{\"summary\":", std::nullopt},
      {"not a record", "\"text\"", std::nullopt},
  };
  for (const Row& row : rows) {
    auto got = read_ai_insight(record_bytes(row.stored));
    if (row.expected) {
      // The streamed message is built only when the assertion fails, so error() is read only when
      // there is an error to read.
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, *row.expected) << row.name;
    } else {
      ASSERT_FALSE(got.has_value()) << row.name;
      // Every rejection, whether a missing field, a wrong type or text that is not JSON, is
      // reported as a Json-kind error.
      EXPECT_EQ(got.error().kind(), ErrorKind::Json) << row.name;
    }
  }
}

TEST(AiRecords, CorrelationReaderRequiresEveryField) {
  const std::string full =
      R"({"cluster_id":"c","insight_id":"i","source_key_hex":"6b31","source_commit_ts":7,)"
      R"("risk_score":0.5,"tags":["a"],"summary":"s","generated_at_ms":9})";
  // Unlike an insight, a reference has no optional members: the object needs all eight fields, and
  // the array form exactly eight elements.
  const AiCorrelationRef expected{"c", "i", "6b31", 7, 0.5, {"a"}, "s", 9};
  struct Row {
    const char* name;
    std::string stored;
    bool accepted;
  };
  const Row rows[] = {
      {"object", full, true},
      {"array of 8", R"(["c","i","6b31",7,0.5,["a"],"s",9])", true},
      {"array of 7", R"(["c","i","6b31",7,0.5,["a"],"s"])", false},
      {"generated_at_ms absent",
       R"({"cluster_id":"c","insight_id":"i","source_key_hex":"6b31","source_commit_ts":7,)"
       R"("risk_score":0.5,"tags":["a"],"summary":"s"})",
       false},
      {"cluster_id absent",
       R"({"insight_id":"i","source_key_hex":"6b31","source_commit_ts":7,)"
       R"("risk_score":0.5,"tags":["a"],"summary":"s","generated_at_ms":9})",
       false},
  };
  for (const Row& row : rows) {
    auto got = read_ai_correlation_ref(record_bytes(row.stored));
    EXPECT_EQ(got.has_value(), row.accepted) << row.name;
    if (got && row.accepted) {
      EXPECT_EQ(*got, expected) << row.name;
    }
  }
}

}  // namespace
}  // namespace nimbrook::ai
