#pragma once
// Holds back repeats of one log record: of the records with the same level and message, the first kBurst in
// each window of kWindow are written and the rest only counted; the next one written carries that count as
// suppressed=N. A flood of one event then costs a few lines instead of one line per event. Every Logger uses
// one; it sits apart only so that its windows can be tested with explicit times.
//
//   uint64_t held = 0;
//   if (limiter.admit(Level::Warn, "dropped", clock->now(), held)) write(..., held);

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/log.h"
#include "core/base/clock.h"
#include "core/base/sync.h"
#include "core/base/thread_annotations.h"

namespace quorl::base {

class RepeatLimiter {
 public:
  static constexpr uint64_t kBurst = 10;
  static constexpr std::chrono::seconds kWindow{10};

  // Whether to write the record now; when it is, `suppressed` is how many were held back since the last one
  // written. Thread-safe.
  bool admit(Level level, std::string_view msg, Clock::time_point now, uint64_t& suppressed);

 private:
  struct Entry {
    Clock::time_point windowStart;
    uint64_t written = 0;
    uint64_t held = 0;
  };
  static constexpr size_t kMaxEntries = 1024;  // messages are nearly always fixed texts; this is a safety net
  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace quorl::base
