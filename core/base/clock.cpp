/*
 * Backs the shared clock with the standard steady and system clocks, passes waits on to waitAny,
 * and turns dates into counts since the epoch.
 */
#include "core/base/clock.h"

namespace quorl::base {

namespace {

class RealClock : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  std::optional<size_t> waitUntil(time_point deadline, const std::vector<const Waitable*>& wake) override {
    return waitAny(wake, deadline);
  }
};

}  // namespace

const std::shared_ptr<Clock>& Clock::real() {
  // Never destroyed: threads that outlive static teardown may still read the time.
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

// The cast cuts towards zero: 1.9996 s gives 1999.
int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Fractions are dropped, not rounded: 1.999 s gives 1, and 1.5 s before the epoch gives -1.
int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace quorl::base
