/*
 * Checks where log lines go: with no sink only Error lines reach standard error, with a fixed
 * prefix and level, while an installed sink receives every level and standard error gets nothing.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nimbrook::util {
namespace {

TEST(Log, WithoutASinkOnlyErrorsReachStandardError) {
  // An empty sink clears any sink left installed, which would otherwise receive these lines.
  set_log_sink({});
  testing::internal::CaptureStderr();
  log(LogLevel::Info, "an info line");
  log(LogLevel::Warn, "a warning");
  log(LogLevel::Error, "the disk refused a write");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "nimbrook: error: the disk refused a write\n");
}

TEST(Log, AnInstalledSinkReceivesEveryLevelInsteadOfStandardError) {
  std::vector<std::pair<LogLevel, std::string>> seen;
  set_log_sink([&](LogLevel level, std::string_view m) { seen.emplace_back(level, m); });
  testing::internal::CaptureStderr();
  log(LogLevel::Debug, "d");
  log(LogLevel::Error, "e");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The sink is cleared so the lambda, which captures the local seen, is not called after this
  // test returns.
  set_log_sink({});
  EXPECT_EQ(seen, (std::vector<std::pair<LogLevel, std::string>>{{LogLevel::Debug, "d"},
                                                                 {LogLevel::Error, "e"}}));
}

}  // namespace
}  // namespace nimbrook::util
