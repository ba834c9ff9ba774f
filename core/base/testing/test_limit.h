#pragma once
// How long a test waits for what it expects to happen. A wait sized to the work on an idle core turns red on a
// loaded machine (a test gets a third of a core at a load of three times the cores, often less), and a wait sized
// for the worst machine is a guess. So a wait for something expected runs up to shortly before the test's own
// time limit, CTest's TIMEOUT passed in as QUORL_TEST_LIMIT_S where the test is registered, and then fails saying
// what it waited for, before CTest cuts the test off without a word. A wait that checks that nothing more
// happens (a window in which nothing may arrive) keeps its own short time and waits for what must arrive first.
//
//   EXPECT_TRUE(c->waitClosed(base::testing::patient(5s))) << "a message over the limit closes the connection";
//   auto ctx = Context::background().withTimeout(base::testing::patient(20s));
//
// The deadline is counted from the start of the test's process. A program the test starts (the e2e driver)
// inherits it through QUORL_TEST_DEADLINE_MS: steady_clock is CLOCK_MONOTONIC on Linux, the same in every
// process of the machine.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace quorl::base::testing {

namespace detail {

// What is kept back of the test's limit for the failure's report and the test's teardown (stopping servers
// and programs, the leak check at exit).
inline std::chrono::milliseconds reserveOf(std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  return std::min(std::max(std::chrono::milliseconds(20s), limit / 10), limit / 2);
}

inline std::chrono::steady_clock::time_point computeDeadline() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (const char* inherited = std::getenv("QUORL_TEST_DEADLINE_MS")) {
    return steady_clock::time_point(milliseconds(std::strtoll(inherited, nullptr, 10)));
  }
  // By hand, outside CTest: the limit a test gets when its registration names none.
  long long limitS = 300;
  if (const char* limit = std::getenv("QUORL_TEST_LIMIT_S")) limitS = std::max(1LL, std::strtoll(limit, nullptr, 10));
  const milliseconds limit = seconds(limitS);
  const auto deadline = now + limit - reserveOf(limit);
  const std::string ms = std::to_string(duration_cast<milliseconds>(deadline.time_since_epoch()).count());
  ::setenv("QUORL_TEST_DEADLINE_MS", ms.c_str(), 1);
  return deadline;
}

// Set while the process starts, before any thread of the test that could read the environment.
inline const std::chrono::steady_clock::time_point kTestDeadline = computeDeadline();

}  // namespace detail

// When the waits of this test give up at the latest.
inline std::chrono::steady_clock::time_point testDeadline() { return detail::kTestDeadline; }

// The time a wait for something expected may take: what is left before the test's deadline, and never less than
// `atLeast` (the wait's old size), so that a test that already ran late still gives the work its usual time.
inline std::chrono::milliseconds patient(std::chrono::milliseconds atLeast = {}) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(testDeadline() - std::chrono::steady_clock::now());
  return std::max(atLeast, left);
}

}  // namespace quorl::base::testing
