/*
 * Tests the quick keyword risk score and the inline risk record built from it. The score adds a
 * fixed weight for each keyword group found anywhere in the raw bytes, counting each group once
 * and capping the total at 1.0. A put whose score is high enough and whose key is not under
 * "__ai/" gets a record at "__ai/risk/<hex key>/<timestamp>" holding the score to four decimals.
 */
#include "ledger/risk_score.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbrook::ai {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(QuickRiskScore, AddsEachKeywordGroupOnceInTableOrderAndCapsAtOne) {
  struct Row {
    std::string_view input;
    double score;
  };
  // From the rows the weights are error 0.3, panic 0.4, timeout 0.2, failed 0.25, critical 0.35
  // and unauthorized 0.4; "error critical" sums in floating point to 0.6499999999999999, and all
  // six sum to 1.9, which is capped to 1.0.
  const Row rows[] = {
      {"", 0.0},
      {"ERR", 0.0},
      {"pani", 0.0},  // shorter than 5 bytes
      {"error", 0.3},
      {"Error", 0.3},
      {"ERROR", 0.3},
      {"eRRor", 0.0},
      {"Panic attack", 0.0},  // only "panic" and "PANIC" count
      {"TIMEOUT!", 0.0},      // only "timeout" and "Timeout" count
      {"panic", 0.4},
      {"Timeout", 0.2},
      {"UNAUTHORIZED", 0.0},
      {"Unauthorized FAILED", 0.65},
      {"error error failed", 0.55},
      {"error Error ERROR", 0.3},  // variants of one group count once
      {"error critical", 0.6499999999999999},
      {"failed panic", 0.65},
      {"critical panic", 0.75},
      {"error panic", 0.7},
      {"errorfailed", 0.55},  // a keyword counts inside longer text
      {"error critical unauthorized panic timeout failed", 1.0},
      {std::string_view("\xff\x00\xfe" "CRITICAL\x80", 12), 0.35},  // any bytes
  };
  for (const Row& row : rows) {
    EXPECT_EQ(quick_risk_score(bytes(row.input)), row.score) << row.input;
  }
}

TEST(InlineRiskRecord, RiskyPutsGetAKeyWithUnpaddedTimestampAndAFourDecimalScore) {
  struct Expected {
    std::string key;
    std::string value;
  };
  struct Row {
    std::string_view key;
    std::string_view value;
    std::uint64_t ts;
    std::optional<Expected> expected;
  };
  const Row rows[] = {
      {"k", "critical panic", 41, Expected{"__ai/risk/6b/41", R"({"risk":0.7500,"source_ts":41})"}},
      {"k", "unauthorized panic", 41,
       Expected{"__ai/risk/6b/41", R"({"risk":0.8000,"source_ts":41})"}},
      {"order/9", "error critical unauthorized panic timeout failed", 10,
       Expected{"__ai/risk/6f726465722f39/10", R"({"risk":1.0000,"source_ts":10})"}},
      // A 4-byte "__ai" is an ordinary key.
      {"__ai", "critical panic", 5, Expected{"__ai/risk/5f5f6169/5", R"({"risk":0.7500,"source_ts":5})"}},
      {"k", "error panic", 41, std::nullopt},  // 0.7 is below the threshold
      {"k", "error critical", 41, std::nullopt},
      {"__ai/x", "critical panic", 41, std::nullopt},
      {"__ai/", "critical panic", 41, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto got = inline_risk_record(bytes(row.key), bytes(row.value), row.ts);
    ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.key << " " << row.value;
    if (!got) continue;
    EXPECT_EQ(got->key, row.expected->key);
    EXPECT_EQ(got->value, row.expected->value);
    // The record carries the exact score, not its rounded text.
    EXPECT_EQ(got->score, quick_risk_score(bytes(row.value)));
  }
}

TEST(InlineRiskRecord, FixedDecimalsRoundTheExactValueTiesToEven) {
  struct Row {
    double value;
    int decimals;
    std::string text;
  };
  const Row rows[] = {
      {0.75, 4, "0.7500"},        {1.0, 4, "1.0000"},   {0.0, 3, "0.000"},
      {0.03125, 4, "0.0312"},     // exact tie: even digit kept
      {0.09375, 4, "0.0938"},     // exact tie: rounds to the even digit
      {0.6499999999999999, 3, "0.650"},
      {0.00015, 4, "0.0001"},     // the double lies just below the tie
  };
  // 0.6499999999999999 to three places gives 0.650, because its exact value lies well above the
  // 0.6495 midpoint.
  for (const Row& row : rows) EXPECT_EQ(format_fixed(row.value, row.decimals), row.text);
}

}  // namespace
}  // namespace nimbrook::ai
