#pragma once
// A clock for tests: time stands still until the test moves it, so that no test sleeps for time to pass.
// It records every wait asked of it, and lets the test wait (in real time, bounded) until code under test has
// started a wait.
//
//   auto clock = std::make_shared<base::testing::FakeClock>();
//   cfg.Clock = clock;                        // the code under test waits through it
//   ASSERT_TRUE(clock->awaitWaits(1));        // the code is now waiting
//   clock->advance(2s);                       // ... and its wait ends
//
// With `autoAdvance` every wait passes at once (unless something is ready already), moving the time to its
// end. Steady and wall time move together; the wall time starts at the real time unless set.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/sync.h"

namespace quorl::base::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(bool autoAdvance = false) : auto_(autoAdvance), wall_(std::chrono::system_clock::now()) {}

  time_point now() override {
    std::lock_guard lk(mu_);
    return now_;
  }

  WallTime wallNow() override {
    std::lock_guard lk(mu_);
    return wall_ + sinceStart();
  }

  std::optional<size_t> waitFor(duration d, const std::vector<const Waitable*>& wake) override {
    time_point until;
    {
      std::lock_guard lk(mu_);
      until = now_ + d;
    }
    return wait(d, until, wake);
  }

  std::optional<size_t> waitUntil(time_point deadline, const std::vector<const Waitable*>& wake) override {
    duration d;
    {
      std::lock_guard lk(mu_);
      d = deadline - now_;
    }
    return wait(d, deadline, wake);
  }

  // Moves the time on; waits that end by then return.
  void advance(duration d) {
    std::shared_ptr<DoneSignal> moved;
    {
      std::lock_guard lk(mu_);
      now_ += d;
      moved = std::exchange(moved_, std::make_shared<DoneSignal>());
    }
    moved->close();
  }

  // Sets the wall time without moving the steady time.
  void setWall(WallTime t) {
    std::lock_guard lk(mu_);
    wall_ = t - sinceStart();
  }

  // Called on the waiting thread at the start of the n-th wait (counted from 1).
  void onWait(std::function<void(size_t n)> hook) {
    std::lock_guard lk(mu_);
    onWait_ = std::move(hook);
  }

  // The length of every wait asked for, in order.
  std::vector<duration> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

  // Blocks until the n-th wait has started (real time bounded, so that code that never waits fails the test).
  bool awaitWaits(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (waits_.size() >= n) return true;
      }
      if (!waitAny({&entered_}, deadline)) return false;
      entered_.take();
    }
  }

 private:
  // With mu_ held.
  WallTime::duration sinceStart() const { return std::chrono::duration_cast<WallTime::duration>(now_ - time_point{}); }

  std::optional<size_t> wait(duration d, time_point until, const std::vector<const Waitable*>& wake) {
    std::function<void(size_t)> hook;
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      n = waits_.size();
      hook = onWait_;
    }
    entered_.notify();
    if (hook) hook(n);
    for (;;) {
      for (size_t i = 0; i < wake.size(); ++i) {
        if (wake[i]->ready()) return i;
      }
      std::shared_ptr<DoneSignal> moved;
      {
        std::lock_guard lk(mu_);
        if (auto_ && now_ < until) now_ = until;
        if (now_ >= until) return std::nullopt;
        moved = moved_;
      }
      auto items = wake;
      items.push_back(moved.get());
      auto i = waitAny(items);
      if (*i < wake.size()) return i;
    }
  }

  const bool auto_;
  mutable std::mutex mu_;
  time_point now_{};
  WallTime wall_;  // the wall time at steady time zero
  std::vector<duration> waits_;
  std::function<void(size_t)> onWait_;
  Signal entered_;
  std::shared_ptr<DoneSignal> moved_ = std::make_shared<DoneSignal>();  // closed and replaced on each advance
};

}  // namespace quorl::base::testing
