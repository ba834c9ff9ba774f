#pragma once
// One-shot timers whose expiry only posts work elsewhere (the engine's timers post jobs). The engine reads
// them through this interface so that tests decide when time passes (ManualTimers in engine_testing.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/base/clock.h"

namespace quorl::engine {

class Timers {
 public:
  using Id = uint64_t;
  virtual ~Timers() = default;
  // Calls fn once, on a thread of the timers, after d. Ids start at 1.
  virtual Id after(std::chrono::milliseconds d, std::function<void()> fn) = 0;
  // Forgets a timer that has not fired yet; no effect afterwards.
  virtual void cancel(Id id) = 0;
  // From now on nothing fires; waits for a callback that is running. Idempotent.
  virtual void stop() = 0;
};

// One thread that runs the expired callbacks one at a time, in the time of `clock`.
std::shared_ptr<Timers> newTimerThread(std::shared_ptr<base::Clock> clock);

}  // namespace quorl::engine
