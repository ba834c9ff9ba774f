/*
 * Checks how a context comes to an end, by cancel, by deadline or through its parent, and how
 * waits, sleeps and callbacks notice it. The tests run on the real clock and with real threads, so
 * an end that must come soon gets milliseconds, while an hour stands for one that must not come by
 * itself. Threads capture locals by reference and are joined before those locals go out of scope.
 */
#include "core/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace quorl::base {
namespace {

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelReachesChildrenNotParent) {
  auto parent = Context::background().withCancel();
  auto child = parent.withCancel();
  auto grandchild = child.withTimeout(1h);
  // Cancels the middle of the chain, so both directions show at once. The grandchild still has an
  // hour left, so its ErrCanceled can only have come from above.
  child.cancel();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.err().is(ErrCanceled));
  EXPECT_TRUE(grandchild.err().is(ErrCanceled));

  parent.cancel();
  // A child made after its parent ended must start out ended, or it would miss a cancel that has
  // already happened.
  auto late = parent.withCancel();
  EXPECT_TRUE(late.done());
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto ctx = Context::background().withTimeout(10ms);
  auto child = ctx.withCancel();
  EXPECT_TRUE(ctx.deadline());
  EXPECT_EQ(child.deadline(), ctx.deadline());
  Signal never;
  // Nothing notifies `never`, so only the 10ms deadline can end this wait, and the child has that
  // deadline solely by inheritance.
  Error err = child.wait(never);
  EXPECT_TRUE(err.is(ErrDeadlineExceeded)) << err.text();
  EXPECT_TRUE(ctx.err().is(ErrDeadlineExceeded));
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto parent = Context::background().withTimeout(1s);
  auto child = parent.withTimeout(1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  auto past = parent.withDeadline(Clock::real()->now() - 1ms);
  // Asked with no wait in between: a deadline already in the past must show as soon as the context
  // exists.
  EXPECT_TRUE(past.err().is(ErrDeadlineExceeded));
}

TEST(Context, WaitReturnsWhenReady) {
  auto ctx = Context::background().withTimeout(10s);
  Signal s;
  // The notify may come before or after the wait begins, and the wait must succeed in either
  // order.
  std::thread t([&] { s.notify(); });
  EXPECT_TRUE(ctx.wait(s).ok());
  t.join();
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto ctx = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.sleep(1h).is(ErrCanceled));
  t.join();
  EXPECT_TRUE(Context::background().sleep(1ms).ok());
}

TEST(Context, OnDoneRunsOnceAndNotAfterReset) {
  std::atomic<int> fired{0}, dropped{0};
  auto ctx = Context::background().withCancel();
  auto reg = ctx.onDone([&] { fired++; });
  {
    // This registration dies at the closing brace, before the cancel, so its callback must be
    // forgotten.
    auto gone = ctx.onDone([&] { dropped++; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(dropped.load(), 0);

  // Registering on an ended context runs the callback at once.
  auto again = ctx.onDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, ManyShortChildrenDoNotAccumulate) {
  auto parent = Context::background().withCancel();
  for (int i = 0; i < 10000; ++i) parent.withTimeout(1h).cancel();
  auto last = parent.withCancel();
  parent.cancel();
  EXPECT_TRUE(last.done());
}

// A context made from a temporary one keeps what it needs of it: the temporary's deadline and the cancel of
// the temporary's own parent still end it, and a callback registered on a temporary still runs. Each case
// waits far longer than its deadline, and fails instead of hanging when the context never ends.
TEST(Context, ATemporaryParentStillEndsItsChildren) {
  const auto limit = Clock::real()->now() + 30s;
  {
    auto child = Context::background().withTimeout(20ms).withCancel();
    ASSERT_EQ(waitAny({&child.doneSignal()}, limit), 0u) << "deadline of a temporary parent lost";
    EXPECT_TRUE(child.err().is(ErrDeadlineExceeded)) << child.err().text();
  }
  {
    auto root = Context::background().withCancel();
    // Neither the one-hour nor the two-hour deadline can pass within `limit`, so only the cancel
    // of `root`, passed on through the temporary in the middle, can end `child`.
    auto child = root.withTimeout(1h).withTimeout(2h);
    root.cancel();
    ASSERT_EQ(waitAny({&child.doneSignal()}, limit), 0u) << "cancel through a temporary parent lost";
    EXPECT_TRUE(child.err().is(ErrCanceled)) << child.err().text();
  }
  {
    Signal fired;
    // The registration has to be kept in `reg`, since dropping it would forget the callback before
    // the deadline.
    auto reg = Context::background().withTimeout(20ms).onDone([&] { fired.notify(); });
    ASSERT_EQ(waitAny({&fired}, limit), 0u) << "callback on a temporary context never ran";
  }
}

}  // namespace
}  // namespace quorl::base
