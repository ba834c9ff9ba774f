#include "core/base/log.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>

namespace quorl::base {
namespace {

TEST(Logger, OneLineOfKeyValuePairs) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, Level::Info);
  log.with({{"handle", 1}}).warn("server identity changed; connection blocked",
                                 {{"addr", "wss://chat.example:443/ws"}, {"n", 3}, {"ok", true}, {"empty", ""},
                                  {"err", Error::msg("line1\nline2 \"q\"")}});
  ASSERT_EQ(lines.size(), 1u);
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

TEST(Logger, LevelFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    Level want;
  } cases[] = {{nullptr, Level::Info}, {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"info", Level::Info},
               {"Warn", Level::Warn},  {"error", Level::Error}, {"", Level::Info},         {"verbose", Level::Info}};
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
