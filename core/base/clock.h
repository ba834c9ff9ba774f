#pragma once
// The one source of time. Steady time measures deadlines, timeouts, timers and back-off; wall time goes only
// where a message or record carries a date. Everything that reads the time or waits for it to pass does so
// through a `Clock` it was given, so that a test hands in `base::testing::FakeClock` (core/base/testing) and
// decides when time passes instead of sleeping. Code without a clock of its own uses `Clock::real()`.
//
//   std::shared_ptr<base::Clock> clock = cfg.Clock ? cfg.Clock : base::Clock::real();
//   const auto retryAt = clock->now() + 2s;
//   if (auto woken = clock->waitUntil(retryAt, {&ctx.doneSignal()}); !woken) retry();  // the time passed
//   req.set_ts(base::unixMillis(clock->wallNow()));
//
// A wait returns the index of the first ready item (an earlier item wins a tie), or nullopt once the time has
// passed. Every method may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/sync.h"

namespace quorl::base {

// A date: the time of day on the system's calendar, for what goes on the wire or into a record.
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Steady time: never jumps, meaningful only as a difference.
  virtual time_point now() = 0;
  virtual WallTime wallNow() = 0;
  // Waits until `deadline` or until one of `wake` is ready.
  virtual std::optional<size_t> waitUntil(time_point deadline, const std::vector<const Waitable*>& wake) = 0;
  // Waits for `d` from now, or until one of `wake` is ready.
  virtual std::optional<size_t> waitFor(duration d, const std::vector<const Waitable*>& wake) {
    return waitUntil(now() + d, wake);
  }

  // The machine's clocks, shared by the whole process.
  static const std::shared_ptr<Clock>& real();
};

// Milliseconds since the Unix epoch, as messages carry dates.
int64_t unixMillis(WallTime t);
// Whole seconds since the Unix epoch, as stored times are kept.
int64_t unixSeconds(WallTime t);

}  // namespace quorl::base
