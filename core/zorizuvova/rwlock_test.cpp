#include "core/zorizuvova/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace quorl::zorizuvova {
namespace {

using namespace std::chrono_literals;

// Polls until `cond` holds; a bounded loop, so a broken lock fails the test instead of hanging it.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 5000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(PreferWriterLockTest, ReadersShareTheLock) {
  PreferWriterLock mu;
  std::shared_lock a(mu);
  {
    std::shared_lock b(mu, std::try_to_lock);
    ASSERT_TRUE(b.owns_lock());
  }
  std::unique_lock w(mu, std::try_to_lock);
  EXPECT_FALSE(w.owns_lock());
}

// The handle's close waits behind running calls; once it waits, calls arriving later must wait for it
// instead of overtaking it, or a steady stream of audio pulls would keep the close waiting for ever.
TEST(PreferWriterLockTest, AWaitingWriterHoldsBackNewReaders) {
  PreferWriterLock mu;
  std::shared_lock inFlight(mu);  // a call in flight

  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    std::unique_lock lk(mu);
    writerIn = true;
  });
  // The writer is waiting once new readers are refused.
  ASSERT_TRUE(eventually([&] {
    std::shared_lock r(mu, std::try_to_lock);
    return !r.owns_lock();
  }));

  std::atomic<bool> lateReaderIn{false};
  std::thread lateReader([&] {
    std::shared_lock lk(mu);
    lateReaderIn = true;
    EXPECT_TRUE(writerIn);  // the writer went first
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerIn);
  EXPECT_FALSE(lateReaderIn);

  inFlight.unlock();  // the call in flight ends
  writer.join();
  lateReader.join();
  EXPECT_TRUE(writerIn);
  EXPECT_TRUE(lateReaderIn);
}

}  // namespace
}  // namespace quorl::zorizuvova
