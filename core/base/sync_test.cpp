/*
 * Exercises the signals, waitAny and the queue, some of it across real threads. The short sleeps
 * only make it likely that the other side is already blocked; the expected results hold in either
 * order, because a notification stays pending until taken and a closed signal stays ready.
 */
#include "core/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace quorl::base {
namespace {

TEST(Signal, NotificationsCollapseIntoOne) {
  Signal s;
  EXPECT_FALSE(s.take());
  s.notify();
  s.notify();
  EXPECT_TRUE(s.ready());
  EXPECT_TRUE(s.take());
  EXPECT_FALSE(s.take());
}

TEST(DoneSignal, ClosesOnce) {
  DoneSignal d;
  EXPECT_FALSE(d.waitFor(1ms));
  EXPECT_TRUE(d.close());
  EXPECT_FALSE(d.close());
  EXPECT_TRUE(d.waitFor(0ms));
  d.wait();
}

TEST(WaitAny, WakesForTheItemThatBecomesReady) {
  Signal a, b;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    b.notify();
  });
  auto i = waitAny({&a, &b});
  t.join();
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, 1u);
}

TEST(WaitAny, TimesOut) {
  Signal a;
  EXPECT_FALSE(waitAny({&a}, std::chrono::steady_clock::now() + 2ms));
}

TEST(WaitAny, EarlierItemWinsATie) {
  Signal a, b;
  a.notify();
  b.notify();
  EXPECT_EQ(waitAny({&a, &b}), 0u);
}

TEST(Queue, BoundedFifoWithBlockingPush) {
  Queue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));

  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.push(3));
    pushed = true;
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(pushed.load());  // still blocked: the queue is full
  EXPECT_EQ(q.pop(), 1);
  // The pop of 1 freed a slot and notified the producer, whose push now completes and puts 3
  // behind 2.
  producer.join();
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 3);
}

TEST(Queue, CloseDrainsThenEnds) {
  Queue<int> q(4);
  q.tryPush(1);
  q.close();
  EXPECT_FALSE(q.push(2));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(Queue, StopEndsABlockedPushAndPop) {
  Queue<int> q(1);
  q.tryPush(1);
  DoneSignal stop;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    stop.close();
  });
  // The queue stays full, so only stop can end this push, and 2 is never queued.
  EXPECT_FALSE(q.push(2, &stop));
  t.join();
  Queue<int> empty(1);
  // stop is still closed, so this pop returns without sleeping.
  EXPECT_EQ(empty.pop(&stop), std::nullopt);
}

TEST(Queue, ManyProducersLoseNothing) {
  Queue<int> q(8);
  constexpr int kPer = 2000, kThreads = 4;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) q.push(t * kPer + i);
    });
  }
  // Values run from 0 to 3 * 2000 + 1999 = 7999, one slot each.
  std::vector<int> seen(kPer * kThreads, 0);
  // The queue is never closed, so a lost item would show as a pop that blocks for ever.
  for (int i = 0; i < kPer * kThreads; ++i) seen[*q.pop()]++;
  for (auto& t : ts) t.join();
  for (int n : seen) ASSERT_EQ(n, 1);
}

}  // namespace
}  // namespace quorl::base
