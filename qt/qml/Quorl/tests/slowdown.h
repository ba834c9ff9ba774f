// A process slowed down as on a machine under heavy load: stopped (SIGSTOP) for `stoppedUs`, then let run
// (SIGCONT) for `runningUs`, over and over until done() holds; it is always let run again at the end. Only calls
// that are safe in a child forked from a threaded process, so that a process can have itself slowed down by
// such a child (doubles/doubles.h) as well as a test slow down a program (e2e/x11_test.cpp).
//
//   std::atomic<bool> done{false};
//   std::thread slow([&] { stopAndGo(pid, 8000, 2000, [&] { return done.load(); }); });
#pragma once

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/types.h>

template <typename Done>
void stopAndGo(pid_t pid, int stoppedUs, int runningUs, Done done) {
  const auto pause = [](int us) {
    timespec left{us / 1000000, (us % 1000000) * 1000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  };
  while (!done()) {
    if (::kill(pid, SIGSTOP) != 0) return;  // the process has gone
    pause(stoppedUs);
    ::kill(pid, SIGCONT);
    if (done()) return;
    pause(runningUs);
  }
}
