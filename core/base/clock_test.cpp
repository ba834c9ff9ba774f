/*
 * Checks the real clock's waits and dates, then the fake clock that other tests rely on. The
 * threaded tests start a waiter, hold until the clock has counted it, then move the time or notify
 * a signal, and join before reading the result.
 */
#include "core/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/testing/fake_clock.h"

namespace quorl::base {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(RealClock, WaitsEndOnTimeOrOnAReadyItem) {
  const auto& clock = Clock::real();
  Signal never, ready;
  ready.notify();
  EXPECT_EQ(clock->waitFor(1ms, {&never}), std::nullopt);
  // Index 1 is the notified signal; the hour does not have to pass.
  EXPECT_EQ(clock->waitUntil(clock->now() + 1h, {&never, &ready}), 1u);
  // A deadline already behind ends the wait at once.
  EXPECT_EQ(clock->waitUntil(clock->now() - 1s, {&never}), std::nullopt);
  EXPECT_LT(std::chrono::abs(clock->wallNow() - std::chrono::system_clock::now()), 1min);
}

TEST(UnixMillis, CountsFromTheEpoch) {
  EXPECT_EQ(unixMillis(WallTime{}), 0);
  EXPECT_EQ(unixMillis(WallTime{} + 1'700'000'000'123ms), 1'700'000'000'123);
}

TEST(FakeClock, TimeStandsStillUntilMoved) {
  FakeClock clock;
  const auto t0 = clock.now();
  const auto w0 = clock.wallNow();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(90s);
  EXPECT_EQ(clock.now() - t0, 90s);
  EXPECT_EQ(clock.wallNow() - w0, 90s);

  const WallTime date{std::chrono::seconds(1'700'000'000)};
  clock.setWall(date);
  EXPECT_EQ(clock.wallNow(), date);
  EXPECT_EQ(clock.now() - t0, 90s) << "setting the date moved the steady time";
}

TEST(FakeClock, AWaitEndsOnlyWhenTheTimeIsMovedPastIt) {
  FakeClock clock;
  Signal never;
  // Starts at 7 so that nullopt at the end proves the wait stored its result.
  std::optional<size_t> woken{7};
  std::thread waiter([&] { woken = clock.waitFor(10s, {&never}); });
  // Moving the time before the wait began would put its deadline ten seconds after the move, and
  // the join would hang.
  ASSERT_TRUE(clock.awaitWaits(1));
  clock.advance(9s);
  // 9 s leaves the wait pending; this step lands exactly on 10 s, which counts as passed.
  clock.advance(1s);
  waiter.join();
  EXPECT_EQ(woken, std::nullopt);
  EXPECT_EQ(clock.waits(), (std::vector<Clock::duration>{10s}));
}

TEST(FakeClock, AReadyItemEndsAWait) {
  FakeClock clock;
  Signal a, b;
  std::optional<size_t> woken;
  std::thread waiter([&] { woken = clock.waitUntil(clock.now() + 1h, {&a, &b}); });
  ASSERT_TRUE(clock.awaitWaits(1));
  b.notify();
  waiter.join();
  EXPECT_EQ(woken, 1u);
}

// Every thread waiting on the clock sees a move of the time, not just the first to notice it.
TEST(FakeClock, OneMoveWakesEveryWaiter) {
  FakeClock clock;
  Signal never;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { clock.waitFor(5s, {&never}); });
  // All four must be waiting before the single move, or a late one would miss it.
  ASSERT_TRUE(clock.awaitWaits(4));
  clock.advance(5s);
  for (auto& t : waiters) t.join();
}

TEST(FakeClock, AutoAdvancePassesEveryWaitAtOnce) {
  // In this mode a wait moves the time itself, so no second thread is needed.
  FakeClock clock(true);
  const auto t0 = clock.now();
  Signal never;
  std::vector<size_t> seen;
  // The callback receives the running count of waits: 1, then 2.
  clock.onWait([&](size_t n) { seen.push_back(n); });
  EXPECT_EQ(clock.waitFor(3s, {&never}), std::nullopt);
  EXPECT_EQ(clock.waitUntil(clock.now() + 2s, {&never}), std::nullopt);
  EXPECT_EQ(clock.now() - t0, 5s);
  EXPECT_EQ(clock.waits(), (std::vector<Clock::duration>{3s, 2s}));
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2}));
}

TEST(FakeClock, AwaitWaitsGivesUpWhenNothingWaits) {
  FakeClock clock;
  // With zero patience the call reports failure without blocking.
  EXPECT_FALSE(clock.awaitWaits(1, 0s));
}

}  // namespace
}  // namespace quorl::base
