#pragma once
// Cold start to first frame, measured the same way for the program and for the minimal window it is compared
// with: the benchmark puts the monotonic clock's reading (in nanoseconds) into QUORL_BENCH_START just before it
// starts the process; the process reports how many milliseconds later its window showed its first frame
// (its first QQuickWindow::frameSwapped).

#include <QtGlobal>
#include <ctime>

namespace e2e {

// Milliseconds since QUORL_BENCH_START, or -1 when it is not set.
inline double msSinceBenchStart() {
  bool ok = false;
  const qint64 start = qEnvironmentVariable("QUORL_BENCH_START").toLongLong(&ok);
  if (!ok) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(qint64(now.tv_sec) * 1000000000 + now.tv_nsec - start) / 1e6;
}

}  // namespace e2e
