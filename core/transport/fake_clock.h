#pragma once
// A clock for the reconnect loop's tests: it records every wait the loop asks for and lets the test decide
// when time passes, so that no test sleeps.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "core/transport/session.h"

namespace quorl::transport::testing {

class FakeClock : public SessionClock {
 public:
  // With `autoAdvance`, every wait passes at once (unless something is already ready); otherwise a wait lasts
  // until advance() moves the time past its end or something wakes it.
  explicit FakeClock(bool autoAdvance) : auto_(autoAdvance) {}

  base::Clock::time_point now() override {
    std::lock_guard lk(mu_);
    return now_;
  }

  std::optional<size_t> waitFor(base::Clock::duration d, const std::vector<const base::Waitable*>& wake) override {
    base::Clock::time_point until;
    std::function<void(size_t)> hook;
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      n = waits_.size();
      until = now_ + d;
      hook = onWait_;
    }
    entered_.notify();
    if (hook) hook(n);
    for (;;) {
      for (size_t i = 0; i < wake.size(); ++i) {
        if (wake[i]->ready()) return i;
      }
      {
        std::lock_guard lk(mu_);
        if (auto_ && now_ < until) now_ = until;
        if (now_ >= until) return std::nullopt;
      }
      auto items = wake;
      items.push_back(&advanced_);
      auto i = base::waitAny(items);
      if (*i < wake.size()) return i;
      advanced_.take();
    }
  }

  void advance(base::Clock::duration d) {
    {
      std::lock_guard lk(mu_);
      now_ += d;
    }
    advanced_.notify();
  }

  // Called on the loop's thread at the start of the n-th wait (counted from 1).
  void onWait(std::function<void(size_t n)> hook) {
    std::lock_guard lk(mu_);
    onWait_ = std::move(hook);
  }

  std::vector<base::Clock::duration> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

  // Blocks until the loop has entered its n-th wait (real time bounded, so a broken loop fails the test).
  bool awaitWaits(size_t n) {
    const auto deadline = base::Clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (waits_.size() >= n) return true;
      }
      if (!base::waitAny({&entered_}, deadline)) return false;
      entered_.take();
    }
  }

 private:
  const bool auto_;
  mutable std::mutex mu_;
  base::Clock::time_point now_{};
  std::vector<base::Clock::duration> waits_;
  std::function<void(size_t)> onWait_;
  base::Signal entered_;
  base::Signal advanced_;
};

}  // namespace quorl::transport::testing
