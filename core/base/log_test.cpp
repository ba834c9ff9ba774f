/*
 * Captures log lines through a sink that stores or counts them, and drives the repeat limiter
 * directly with made-up times so that window edges can be tested without waiting. The remaining
 * case maps environment values to levels.
 */
#include "core/base/log.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>

#include "core/base/log_repeat.h"

namespace quorl::base {
namespace {

TEST(Logger, OneLineOfKeyValuePairs) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, Level::Info);
  // Attributes from with() come before those of the call, so handle=1 leads the list.
  log.with({{"handle", 1}})
      .warn("server identity changed; connection blocked", {{"addr", "wss://chat.example:443/ws"},
                                                            {"n", 3},
                                                            {"ok", true},
                                                            {"empty", ""},
                                                            {"err", Error::msg("line1\nline2 \"q\"")}});
  ASSERT_EQ(lines.size(), 1u);
  // Only the shape of the time is checked, since its value changes with each run; everything from
  // msg= on is compared exactly.
  std::regex shape(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=WARN .*$)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  auto rest = lines[0].substr(lines[0].find(" msg="));
  EXPECT_EQ(rest,
            " msg=\"server identity changed; connection blocked\" handle=1 addr=wss://chat.example:443/ws n=3 "
            "ok=true empty=\"\" err=\"line1\\nline2 \\\"q\\\"\"");
}

TEST(Logger, RecordsBelowTheLevelAreNotWritten) {
  int n = 0;
  Logger log([&](std::string_view) { ++n; }, Level::Info);
  log.debug("hidden");
  log.info("shown");
  log.error("shown");
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(log.enabled(Level::Debug));
}

// All 100,000 warnings differ in their attribute i but share level and message, so they draw on
// one budget.
TEST(Logger, AFloodOfOneRecordCostsAFewLines) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, Level::Info);
  for (int i = 0; i < 100'000; ++i) log.warn("incoming: dropped envelope with an invalid sender", {{"i", i}});
  log.warn("another record");
  log.error("incoming: dropped envelope with an invalid sender");  // another level, another budget
  // Generous: a very slow machine may cross into a second window during the loop.
  ASSERT_GE(lines.size(), RepeatLimiter::kBurst + 2);
  EXPECT_LE(lines.size(), 2 * RepeatLimiter::kBurst + 2);
  EXPECT_NE(lines[0].find(" i=0"), std::string::npos) << lines[0];
  // Position is counted from the end because the number of flood lines may vary.
  EXPECT_NE(lines[lines.size() - 2].find("msg=\"another record\""), std::string::npos);
  EXPECT_NE(lines.back().find("level=ERROR"), std::string::npos);
}

TEST(RepeatLimiter, BurstThenCountedUntilTheNextWindow) {
  RepeatLimiter r;
  const Clock::time_point t0{};
  uint64_t suppressed = 99;
  struct Step {
    Clock::duration at;
    Level level;
    std::string msg;
    bool written;
    uint64_t suppressed;  // when written
  };
  std::vector<Step> steps;
  // These use up the whole burst at time zero, so the next "flood" warning in the same window is
  // held back.
  for (uint64_t i = 0; i < RepeatLimiter::kBurst; ++i) steps.push_back({{}, Level::Warn, "flood", true, 0});
  steps.push_back({std::chrono::seconds(1), Level::Warn, "flood", false, 0});
  steps.push_back({std::chrono::seconds(2), Level::Warn, "flood", false, 0});
  steps.push_back({std::chrono::seconds(3), Level::Info, "flood", true, 0});  // another level
  steps.push_back({std::chrono::seconds(4), Level::Warn, "other", true, 0});  // another message
  // The last millisecond of the window still counts as inside it. With the records at 1 and 2
  // seconds this makes three held back, the count expected when the window turns.
  steps.push_back({RepeatLimiter::kWindow - std::chrono::milliseconds(1), Level::Warn, "flood", false, 0});
  // A new window: written again, with the count of what was held back.
  steps.push_back({RepeatLimiter::kWindow, Level::Warn, "flood", true, 3});
  // Reporting the count resets it, so the second record of the new window carries 0.
  steps.push_back({RepeatLimiter::kWindow, Level::Warn, "flood", true, 0});
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // admit() sets the count only when it lets a record through. Starting from 99 shows up a call
    // that returns true without setting it.
    suppressed = 99;
    EXPECT_EQ(r.admit(s.level, s.msg, t0 + s.at, suppressed), s.written) << "step " << i;
    if (s.written) {
      EXPECT_EQ(suppressed, s.suppressed) << "step " << i;
    }
  }
}

TEST(Logger, LevelFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    Level want;
  } cases[] = {{nullptr, Level::Info}, {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"info", Level::Info},
               {"Warn", Level::Warn},  {"error", Level::Error}, {"", Level::Info},       {"verbose", Level::Info}};
  // An unset variable, an empty one and an unknown name must all give INFO. The variable is
  // removed afterwards so that later tests do not inherit the last value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv(kLogLevelEnv, c.value, 1);
    } else {
      ::unsetenv(kLogLevelEnv);
    }
    EXPECT_EQ(levelFromEnv(), c.want);
  }
  ::unsetenv(kLogLevelEnv);
}

}  // namespace
}  // namespace quorl::base
